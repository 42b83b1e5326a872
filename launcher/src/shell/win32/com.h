// The COM plumbing the WebView2 host needs, with no compiler support for
// COM beyond the headers: owning references, strings from the COM
// allocator, and handler objects that call a function.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "os/win32.h"

namespace shell::win32 {

// One reference to a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { reset(); }

  // Takes a new reference to `object`.
  static ComRef share(T* object) {
    ComRef ref;
    ref.object_ = object;
    if (object != nullptr) object->AddRef();
    return ref;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For the out parameters that hand over a reference.
  T** put() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

  // The same object through another of its interfaces, or nothing.
  template <class U>
  ComRef<U> query(const IID& iid) const {
    ComRef<U> other;
    if (object_ != nullptr) object_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* object_ = nullptr;
};

// A string the runtime hands over, freed with the COM allocator.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { ::CoTaskMemFree(text_); }
  LPWSTR* put() {
    ::CoTaskMemFree(std::exchange(text_, nullptr));
    return &text_;
  }
  std::wstring_view view() const { return text_ != nullptr ? text_ : L""; }
  std::string utf8() const { return os::from_wide(view()); }

 private:
  LPWSTR text_ = nullptr;
};

// A copy for the caller of one of our objects, in the COM allocator.
inline LPWSTR co_copy(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
  }
  return copy;
}

// The system's text for an HRESULT, with its code.
std::string hresult_text(HRESULT result);

// Reference counting for objects of ours that COM callers hold; they live
// on the UI thread only.
class RefCounted {
 public:
  virtual ~RefCounted() = default;

 protected:
  ULONG add_ref() { return ++references_; }
  ULONG release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ULONG references_ = 1;
};

// A completion or event handler whose Invoke calls a function: one class
// for every handler interface of the SDK, which all have exactly one method.
template <class Interface, class Invoke>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface,
      RefCounted {
 public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> function)
      : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == iid_) {
      *object = static_cast<Interface*>(this);
      this->add_ref();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->release(); }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  const IID& iid_;
  std::function<HRESULT(Args...)> function_;
};

template <class Interface, class Function>
ComRef<Interface> make_handler(const IID& iid, Function function) {
  using Made = Handler<Interface, decltype(&Interface::Invoke)>;
  ComRef<Interface> handler;
  *handler.put() = new Made(iid, std::move(function));
  return handler;
}

}  // namespace shell::win32

// Connection script: asks the launcher where the backend listens and moves
// the window there. The start page does not load it.

interface KivoBridge {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}

declare global {
  interface Window {
    kivo?: KivoBridge;
  }
}

// Built element by element, every text set as text: nothing here is ever
// parsed as markup.
function failureNotice(): HTMLElement {
  const notice = document.createElement("div");
  notice.className = "loading";
  const heading = document.createElement("h1");
  heading.textContent = "🦉 Wendra Node";
  const failure = document.createElement("p");
  failure.textContent = "Failed to connect to backend";
  failure.style.color = "#ff6b6b";
  const hint = document.createElement("p");
  hint.textContent = "Check the logs or configure a remote backend";
  hint.style.fontSize = "0.9em";
  hint.style.opacity = "0.7";
  notice.append(heading, failure, hint);
  return notice;
}

async function connect(): Promise<void> {
  console.log("Wendra Node Desktop App - Connecting to backend...");
  try {
    if (!window.kivo) throw new Error("the command bridge is not available");
    const backendUrl = await window.kivo.invoke<string>("get_backend_url");
    console.log("Backend URL:", backendUrl);
    window.location.href = backendUrl;
  } catch (error) {
    console.error("Failed to get backend URL:", error);
    const app = document.getElementById("app");
    if (app) app.replaceChildren(failureNotice());
  }
}

void connect();

export {};

; The Windows installer of Wendra Server: one Setup.exe that installs,
; upgrades and uninstalls for the current user, never elevated.
;
; Built by ./dev.sh package-windows:
;   makensis -DPRODUCT_NSH=<build>/product.nsh -DFILES_NSH=<list of what it removes>
;            -DWELCOME_BITMAP=<164x314 BMP> -DSOURCE_DIR=<files> -DOUT_FILE=<exe> installer.nsi
; Silent use: Setup.exe /S [/D=<directory>] and uninstall.exe /S [/REMOVEDATA].
; Exit codes besides NSIS's own: Setup.exe 3, the WebView2 runtime is
; missing; uninstall.exe 4, uninstalled, but some of the data that
; /REMOVEDATA asked to remove is still there. A caller sees the uninstaller's
; code only when it runs in place (_?=<directory>): otherwise it hands over
; to a copy of itself in the temporary folder and ends at once.
Unicode true
Target amd64-unicode
!include "${PRODUCT_NSH}"
!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh
!include nsDialogs.nsh
!include WinMessages.nsh
!include Win\WinNT.nsh

!define PUBLISHER "Wendra"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_IDENTIFIER}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The launcher's hidden window, which takes WM_CLOSE as a request to exit.
!define LAUNCHER_WINDOW_CLASS "WendraServerMessages"
; The backend gets 5 seconds to stop before the launcher kills it; the
; launcher then writes its last lines and ends.
!define LAUNCHER_EXIT_WAIT_MS 15000
; Not in WinNT.nsh, which predates it.
!define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
; The web view runtime's processes end a moment after the launcher and hold
; files of its profile until then: about 5 seconds of tries before the
; removal of the data counts as failed.
!define DATA_REMOVAL_TRIES 20
!define DATA_REMOVAL_RETRY_MS 250
!define EXIT_DATA_LEFT 4
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT_NAME}"
BrandingText "${PRODUCT_NAME} ${PRODUCT_VERSION}"
OutFile "${OUT_FILE}"
; The launcher runs with the user's ordinary rights, and so is it installed.
RequestExecutionLevel user
SetCompressor /SOLID lzma
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
; An upgrade goes where the last installation went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ManifestDPIAware true
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${PRODUCT_VERSION}.0"
VIFileVersion "${PRODUCT_VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${PRODUCT_ICON}"
!define MUI_UNICON "${PRODUCT_ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_WELCOMEPAGE_TEXT "Setup installs ${PRODUCT_NAME} ${PRODUCT_VERSION} for you alone: \
    it needs no administrator rights. If ${PRODUCT_NAME} is running, Setup closes it \
    first and starts it again when it is done.$\r$\n$\r$\nClick Next to continue."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PRODUCT_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT_NAME} now"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

Var RemoveData
Var DataCheckbox
; 1 once Setup has closed a running launcher: it is started again after the
; upgrade, silent mode included, so that an update never leaves the user
; without the server.
Var LauncherClosed

; Asks every launcher that runs from $INSTDIR to exit, as its own Quit
; would, and waits for it: the backend stops through its graceful path and
; no file of the installation stays in use. Only a launcher that has not
; ended by then is terminated (its backend goes with its job).
;
; A launcher started elevated runs at a higher integrity level than this
; setup, which may then open it only to wait for it and to read its path:
; each right is asked for on its own handle, so that the refusal of another
; (ending it) never costs the wait. The wait's handle is opened first and
; held, which keeps the process id from being reused under the others.
!macro CLOSE_RUNNING_LAUNCHER un
Function ${un}CloseRunningLauncher
  StrCpy $R0 0   ; the window after which the search goes on
  StrCpy $R8 0   ; launchers closed, a bound against a window that stays
  ${Do}
    System::Call 'user32::FindWindowExW(p 0, p R0, w "${LAUNCHER_WINDOW_CLASS}", p 0) p .R0'
    ${If} $R0 == 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p R0, *i .R1) i'
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i R1) p .R2'
    ${If} $R2 == 0
      ${Continue}
    ${EndIf}
    StrCpy $R3 ""
    System::Call 'kernel32::OpenProcess(i ${PROCESS_QUERY_LIMITED_INFORMATION}, i 0, i R1) p .R7'
    ${If} $R7 != 0
      System::Call 'kernel32::QueryFullProcessImageNameW(p R7, i 0, w .R3, *i ${NSIS_MAX_STRLEN}) i'
      System::Call 'kernel32::CloseHandle(p R7)'
    ${EndIf}
    StrLen $R4 "$INSTDIR\"
    StrCpy $R5 $R3 $R4
    StrCpy $R9 1   ; whether it has ended
    ; NSIS compares strings without regard to case, as Windows does paths.
    ${If} $R5 == "$INSTDIR\"
    ${AndIf} $R8 < 8
      DetailPrint "Asking the running ${PRODUCT_NAME} to exit"
      ; A launcher too old to let WM_CLOSE through from a lower integrity
      ; level refuses it at once: there is nothing to wait for then.
      System::Call 'user32::PostMessageW(p R0, i ${WM_CLOSE}, p 0, p 0) i .R6'
      ${If} $R6 != 0
        System::Call 'kernel32::WaitForSingleObject(p R2, i ${LAUNCHER_EXIT_WAIT_MS}) i .R6'
      ${Else}
        StrCpy $R6 1
      ${EndIf}
      ${If} $R6 != 0
        DetailPrint "${PRODUCT_NAME} did not exit: ending it"
        System::Call 'kernel32::OpenProcess(i ${PROCESS_TERMINATE}, i 0, i R1) p .R7'
        ${If} $R7 != 0
          System::Call 'kernel32::TerminateProcess(p R7, i 1)'
          System::Call 'kernel32::CloseHandle(p R7)'
          System::Call 'kernel32::WaitForSingleObject(p R2, i 5000) i .R6'
        ${EndIf}
        ${If} $R6 != 0
          DetailPrint "${PRODUCT_NAME} could not be ended: it runs with rights this setup lacks"
          StrCpy $R9 0
        ${EndIf}
      ${EndIf}
      ${If} $R9 == 1
        StrCpy $LauncherClosed 1
      ${EndIf}
      IntOp $R8 $R8 + 1
      StrCpy $R0 0   ; the windows have changed: search again from the start
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R2)'
    ; Its window stays: searching again would only find it again.
    ${If} $R9 == 0
      ${Break}
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_LAUNCHER ""
!insertmacro CLOSE_RUNNING_LAUNCHER "un."

; The launcher needs the WebView2 runtime to show its window and says so at
; every start without it; the installer says it before installing anything.
Function CheckWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    MessageBox MB_YESNO|MB_ICONSTOP "The Microsoft Edge WebView2 runtime is missing. \
        ${PRODUCT_NAME} needs it to show its window.$\n$\nGet the runtime from ${WEBVIEW2_URL}, \
        install it, then run this setup again.$\n$\nOpen the download page now?" /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_URL}"
    done:
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

Function .onInit
  Call CheckWebView2Runtime
FunctionEnd

; $0: 1 when Setup runs elevated (an update tool, an administrator's prompt).
Function IsElevated
  StrCpy $0 0
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i ${TOKEN_QUERY}, *p .r2) i .r3'
  ${If} $3 != 0
    ; TokenElevation (20): one DWORD, non-zero when elevated.
    System::Call 'advapi32::GetTokenInformation(p r2, i 20, *i .r4, i 4, *i .r5) i .r3'
    ${If} $3 != 0
    ${AndIf} $4 != 0
      StrCpy $0 1
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
FunctionEnd

; The launcher that Setup closed is started again, as the user who runs
; Setup and never with more rights than the user's ordinary ones: an
; elevated Setup has the shell start it, at the shell's level.
Function StartClosedLauncher
  ${If} $LauncherClosed != 1
    Return
  ${EndIf}
  DetailPrint "Starting ${PRODUCT_NAME} again"
  Call IsElevated
  ${If} $0 == 1
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PRODUCT_EXE}"'
  ${Else}
    Exec '"$INSTDIR\${PRODUCT_EXE}"'
  ${EndIf}
FunctionEnd

; Started again already, the launcher is not offered to be started now.
Function FinishPageShow
  ${If} $LauncherClosed == 1
    ${NSD_Uncheck} $mui.FinishPage.Run
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; A folder outside the user's profile (C:\Wendra, another drive) inherits
; from the drive's root the right of every authenticated user to change it,
; and with it what runs as this user at every logon. Such a folder gets an
; access list of its own, inheriting nothing: full control for the user,
; SYSTEM and the Administrators, reading and running for the machine's
; users. Inside the profile, the profile's own list keeps others out.
; Setup stops before it installs anything when the list cannot be set,
; leaving the folder as it was (removed when Setup made it, empty).
Function MakeInstallFolderPrivate
  StrLen $0 "$PROFILE\"
  StrCpy $1 "$INSTDIR" $0
  ${If} $1 == "$PROFILE\"
    Return
  ${EndIf}
  ; The user's account, as SDDL writes it: TokenUser (1) holds a pointer
  ; to the SID, which follows it in the buffer.
  StrCpy $6 ""
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i ${TOKEN_QUERY}, *p .r2) i .r3'
  ${If} $3 != 0
    System::Alloc 256
    Pop $4
    System::Call 'advapi32::GetTokenInformation(p r2, i 1, p r4, i 256, *i .r5) i .r3'
    ${If} $3 != 0
      System::Call '*$4(p .r7)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r7, *p .r8) i .r3'
      ${If} $3 != 0
        System::Call '*$8(&w256 .r6)'
        System::Call 'kernel32::LocalFree(p r8)'
      ${EndIf}
    ${EndIf}
    System::Free $4
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  StrCpy $3 1
  ${If} $6 != ""
    ; SDDL_REVISION_1; DACL_SECURITY_INFORMATION with
    ; PROTECTED_DACL_SECURITY_INFORMATION; SE_FILE_OBJECT.
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$6)(A;OICI;0x1200a9;;;BU)", i 1, *p .r1, p 0) i .r3'
    ${If} $3 != 0
      System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r4, *i .r5) i .r3'
      System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p r4, p 0) i .r3'
      System::Call 'kernel32::LocalFree(p r1)'
    ${Else}
      StrCpy $3 1
    ${EndIf}
  ${EndIf}
  ${If} $3 != 0
    MessageBox MB_ICONSTOP|MB_OK "Setup cannot keep other accounts from changing $INSTDIR, and with it what would run at your login. Choose a folder in your user profile." /SD IDOK
    RMDir "$INSTDIR"
    Call StartClosedLauncher
    SetErrorLevel 4
    Quit
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call CloseRunningLauncher
  SetOutPath "$INSTDIR"
  Call MakeInstallFolderPrivate
  ; The backend is replaced whole: a file the new version no longer has must
  ; not stay behind to be loaded.
  RMDir /r "$INSTDIR\resources\server-dist"
  File /r "${SOURCE_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PRODUCT_EXE}" "" \
      "$INSTDIR\${PRODUCT_EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT_DESCRIPTION}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${PRODUCT_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PRODUCT_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  Call StartClosedLauncher
SectionEnd

; The user's data is theirs: kept unless they ask for its removal, here or
; with /REMOVEDATA.
Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "Your data" "Choose whether your ${PRODUCT_NAME} data goes too."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 60u "Your data is kept: the shared workspace and plugins in \
      $APPDATA\${PRODUCT_IDENTIFIER}, and the window's browser data in \
      $LOCALAPPDATA\${PRODUCT_IDENTIFIER}. A later installation of ${PRODUCT_NAME} finds it again."
  Pop $0
  ${NSD_CreateCheckbox} 0 70u 100% 12u "Also remove my data"
  Pop $DataCheckbox
  ${If} $RemoveData == 1
    ${NSD_Check} $DataCheckbox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $DataCheckbox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

Function un.onInit
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

; The program a Run value starts: the path in quotes at its start, as the
; launcher writes it, or else the whole value.
Function un.RunValueProgram
  Exch $0
  Push $1
  Push $2
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $2 1
    ${Do}
      StrCpy $1 $0 1 $2
      ${If} $1 == '"'
      ${OrIf} $1 == ""
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $2 $2 - 1
    StrCpy $0 $0 $2 1
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Removes the directory given on the stack, trying again while something
; (the web view runtime, mostly) still holds a file in it; a directory that
; stays is reported, in the exit code too.
; Removes the directory on the stack and everything in it, taking each link
; (a junction, a symbolic link) away as itself: RMDir /r would descend into a
; junction and remove the files of whatever it leads to, such as a shared
; folder linked into the workspace or a plugin linked from the user's own
; projects.
Function un.RemoveTree
  Exch $0   ; the directory
  Push $1   ; the search
  Push $2   ; an entry's name
  Push $3   ; its attributes
  Push $4
  FindFirst $1 $2 "$0\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      System::Call 'kernel32::GetFileAttributesW(w "$0\$2") i .r3'
      ${If} $3 != -1
        IntOp $4 $3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
        ${If} $4 != 0
          IntOp $4 $3 & ${FILE_ATTRIBUTE_DIRECTORY}
          ${If} $4 != 0
            RMDir "$0\$2"   ; the link itself, never what it leads to
          ${Else}
            Delete "$0\$2"
          ${EndIf}
        ${Else}
          IntOp $4 $3 & ${FILE_ATTRIBUTE_DIRECTORY}
          ${If} $4 != 0
            Push "$0\$2"
            Call un.RemoveTree
          ${Else}
            Delete "$0\$2"
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  RMDir "$0"
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function un.RemoveDataDirectory
  Exch $0
  Push $1
  StrCpy $1 1
  ${Do}
    Push "$0"
    Call un.RemoveTree
    ${IfNot} ${FileExists} "$0"
      ${Break}
    ${EndIf}
    ${If} $1 >= ${DATA_REMOVAL_TRIES}
      DetailPrint "Could not remove $0"
      MessageBox MB_OK|MB_ICONEXCLAMATION "Some of your data could not be removed: a program \
          still uses it.$\n$\nWhat is left is in $0; you can remove it yourself." /SD IDOK
      SetErrorLevel ${EXIT_DATA_LEFT}
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    Sleep ${DATA_REMOVAL_RETRY_MS}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunningLauncher
  ; The autostart value goes when it starts this installation's launcher or
  ; a program that is no longer there (an installation deleted by hand, say):
  ; a value that starts another installation's launcher stays.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
  ${IfNot} ${Errors}
    Push $0
    Call un.RunValueProgram
    Pop $1
    ${If} $0 == '"$INSTDIR\${PRODUCT_EXE}"'
    ${OrIfNot} ${FileExists} $1
      DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_NAME}"
    ${EndIf}
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; What the installer put there, by name: a directory chosen by the user
  ; may hold files of theirs, which stay.
  !include "${FILES_NSH}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ${If} $RemoveData == 1
    Push "$APPDATA\${PRODUCT_IDENTIFIER}"
    Call un.RemoveDataDirectory
    Push "$LOCALAPPDATA\${PRODUCT_IDENTIFIER}"
    Call un.RemoveDataDirectory
  ${EndIf}
SectionEnd

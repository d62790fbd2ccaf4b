; The Windows installer, Velorin-<version>-setup.exe, made by scripts/package-windows.sh with
; Debian's makensis from the same folder the zip holds:
;
;   makensis -DVERSION=2.0.0 -DAPP_DIR=<the Velorin folder> -DLISTS=<lists.nsh> -DOUT_FILE=<setup.exe> installer.nsi
;
; It installs for all users into Program Files when it may (an administrator, after Windows'
; prompt), otherwise for the current user into their own programs folder; /AllUsers or
; /CurrentUser on the command line choose, /S installs silently. A Start menu entry, an
; optional desktop shortcut, and an entry in Apps & features with the uninstaller.
;
; LISTS, written by the script, defines two macros from the folder's contents: REMOVE_FILES
; removes what the folder holds (exactly that, never the installation folder as a whole, since
; a user may have picked one that holds other things), and CHECK_VC_RUNTIME looks for each DLL
; of the Visual C++ runtime that libwebview.dll imports. The user's
; data (%LOCALAPPDATA%\Velorin) is not the program's: an upgrade keeps it, the uninstaller
; keeps it unless "Remove my favourites and settings" is ticked (or /RemoveData given).
;
; The window needs two things from Microsoft that the installer does not carry: the WebView2
; runtime and the Visual C++ runtime that libwebview.dll is built with. Both are checked; a missing one is named on a page with its download
; address, which the user opens in the browser. Nothing is downloaded or run by the installer.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | APP_DIR | LISTS | OUT_FILE
  !error "makensis needs -DVERSION, -DAPP_DIR, -DLISTS and -DOUT_FILE"
!endif

!define APP_NAME "Velorin"
!define PUBLISHER "Velorin"
!define HOMEPAGE "https://velorin.app"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velorin"
!define WINDOW_PROGRAM "velorin-window.exe"
; The single-instance mutex of the running window program.
!define RUNNING_MUTEX "Local\VelorinPC.SingleInstance"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
!define VC_RUNTIME_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP_NAME} ${VERSION} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${APP_NAME}"
; An installation already there is found in Apps & features: the same folder and mode again.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include Sections.nsh
!include "${LISTS}"

!define MUI_ICON "${APP_DIR}\Velorin.ico"
!define MUI_UNICON "${APP_DIR}\Velorin.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_UNCOMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
Page custom RuntimesPage
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var WebView2Missing
Var VcRuntimeMissing

; Waits while the window program runs (its files could not be replaced or removed): the user
; closes it and retries, or gives up; a silent run gives up at once, with exit code 2.
!macro WAIT_FOR_CLOSED
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is running. Close its window, then choose Retry." /SD IDCANCEL IDCANCEL`
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
!macroend

; $WebView2Missing and $VcRuntimeMissing: 1 when the runtime is not on this computer.
Function CheckRuntimes
  StrCpy $WebView2Missing 1
  ; Installed for the machine (on 64-bit Windows in the 32-bit registry view), or for the user.
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $WebView2Missing 0
  ${EndIf}

  ; The DLLs libwebview.dll imports, where Windows loads them from.
  StrCpy $VcRuntimeMissing 0
  !insertmacro CHECK_VC_RUNTIME
FunctionEnd

Function OpenWebView2Page
  Pop $0
  ExecShell "open" "${WEBVIEW2_URL}"
FunctionEnd

Function OpenVcRuntimePage
  Pop $0
  ExecShell "open" "${VC_RUNTIME_URL}"
FunctionEnd

; Names what the window needs and this computer lacks; not shown when nothing is missing.
Function RuntimesPage
  Call CheckRuntimes
  ${If} $WebView2Missing == 0
  ${AndIf} $VcRuntimeMissing == 0
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "What ${APP_NAME}'s window needs" \
    "Microsoft's runtimes that this computer does not have yet"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 30u "${APP_NAME} installs without them, but its window opens only once they are \
    installed. Each link opens Microsoft's download in your browser; install it, then start ${APP_NAME}."
  Pop $0
  StrCpy $3 36
  ${If} $WebView2Missing == 1
    ${NSD_CreateLabel} 0 $3u 100% 12u "Microsoft Edge WebView2 Runtime (it draws the window):"
    Pop $0
    IntOp $3 $3 + 12
    ${NSD_CreateLink} 8u $3u 100% 12u "${WEBVIEW2_URL}"
    Pop $0
    ${NSD_OnClick} $0 OpenWebView2Page
    IntOp $3 $3 + 20
  ${EndIf}
  ${If} $VcRuntimeMissing == 1
    ${NSD_CreateLabel} 0 $3u 100% 12u "Microsoft Visual C++ Redistributable 2015-2022, x64 (the window's library uses it):"
    Pop $0
    IntOp $3 $3 + 12
    ${NSD_CreateLink} 8u $3u 100% 12u "${VC_RUNTIME_URL}"
    Pop $0
    ${NSD_OnClick} $0 OpenVcRuntimePage
  ${EndIf}
  nsDialogs::Show
FunctionEnd

; An earlier installation in this mode is removed by its own uninstaller first, silently,
; which leaves the user's data alone: the new version replaces the program, whatever files
; the old one had.
Function RemovePrevious
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    DetailPrint "Removing the installed version from $0"
    ExecWait '"$0\uninstall.exe" /S /$MultiUser.InstallMode _?=$0' $1
    ${If} $1 != 0
      DetailPrint "The installed version's uninstaller ended with $1"
    ${EndIf}
    Delete "$0\uninstall.exe"
    RMDir "$0"
  ${EndIf}
FunctionEnd

Section "${APP_NAME}" SecProgram
  SectionIn RO
  Call RemovePrevious
  SetOutPath "$INSTDIR"
  File /r "${APP_DIR}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${WINDOW_PROGRAM}" "" "$INSTDIR\Velorin.ico" 0

  ; Apps & features, under HKLM for all users or HKCU for the current one (SHCTX follows the mode).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Velorin.ico"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; A silent installation has no page to name a missing runtime: its log does.
  Call CheckRuntimes
  ${If} $WebView2Missing == 1
    DetailPrint "The WebView2 runtime is missing: ${WEBVIEW2_URL}"
  ${EndIf}
  ${If} $VcRuntimeMissing == 1
    DetailPrint "The Visual C++ runtime is missing: ${VC_RUNTIME_URL}"
  ${EndIf}
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${WINDOW_PROGRAM}" "" "$INSTDIR\Velorin.ico" 0
SectionEnd

Section "-un.${APP_NAME}"
  !insertmacro REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd

; The user's own folder, whichever mode the program was installed in.
Section /o "un.Remove my favourites and settings" SecRemoveData
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\${APP_NAME}"
SectionEnd

Function .onInit
  !insertmacro MULTIUSER_INIT
  !insertmacro WAIT_FOR_CLOSED
  ; An upgrade keeps the desktop shortcut the installed version has.
  ${If} ${FileExists} "$DESKTOP\${APP_NAME}.lnk"
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  !insertmacro WAIT_FOR_CLOSED
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/RemoveData" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecRemoveData}
  ${EndIf}
FunctionEnd

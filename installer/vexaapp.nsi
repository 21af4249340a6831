; The product's Windows installer: one per-machine setup program (one elevation) that
; installs the install folder under Program Files, registers and starts the service,
; upgrades an installed version in place and writes an uninstaller that leaves nothing
; of the product behind. Built by make-installer, which passes:
;   VERSION, VERSION_QUAD  the version text ("1.0.41+42") and its four numbers
;   PAYLOAD                the generated include that carries the install folder's files
;   OUTFILE, ICON, PUBLISHER, SERVICE_NAME, DATA_DIR_NAME, TUN_DEVICE_NAME
;   SETUP_PLUGIN_DIR       the folder of the setup's own plug-in, vexasetup.dll
; Silent use: "setup.exe /S" installs (an upgrade stays in the installed folder; a new
; install takes /D=<folder> as the last argument); see README.md for the exit codes.
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!addplugindir /amd64-unicode "${SETUP_PLUGIN_DIR}"
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include MUI2.nsh
!include "product.nsh"
!include "${PAYLOAD}"

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${INSTALL_FOLDER}"
BrandingText "${PRODUCT_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles off

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipDirectoryPageOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

!include "texts.nsh"
!include "host_close.nsh"
!include "helper_service.nsh"
!include "manifest.nsh"
!include "proxy_backup.nsh"
!include "network_profiles.nsh"
!include "folder_access.nsh"

Var Upgrading   ; 1 when a version is installed already (its folder is kept)

; Ends the setup with an exit code and a message (shown unless silent).
!macro FailWith code text
  SetErrorLevel ${code}
  DetailPrint "${text}"
  MessageBox MB_ICONSTOP|MB_OK "${text}" /SD IDOK
  Abort
!macroend

; Per-machine work needs an administrator (UAC asks for one; without UAC the user must
; be one).
!macro RequireAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    SetErrorLevel ${EXIT_NOT_ADMINISTRATOR}
    MessageBox MB_ICONSTOP|MB_OK "$(TextNeedsAdministrator)" /SD IDOK
    Quit
  ${EndIf}
!macroend

; One setup or uninstall at a time (installer/setup_objects/setup_lock.h): the lock stays
; held until the process ends. A lock object that a user created first under its name
; does not count as a running setup.
!macro ClaimSetupMutex
  vexasetup::ClaimSetupLock
  Pop $0   ; held, busy or unguarded
  Pop $1   ; what the lock objects said
  ${If} $0 == "busy"
    SetErrorLevel ${EXIT_SETUP_RUNNING}
    MessageBox MB_ICONSTOP|MB_OK "$(TextSetupRunning)" /SD IDOK
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  !insertmacro RequireAdministrator
  !insertmacro ClaimSetupMutex
  StrCpy $Upgrading 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${HOST_EXE}"
    StrCpy $INSTDIR $0
    StrCpy $Upgrading 1
  ${EndIf}
FunctionEnd

Function SkipDirectoryPageOnUpgrade
  ${If} $Upgrading = 1
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  SetRegView 64
  SetShellVarContext all

  Call CloseRunningHost
  ${If} $R0 != 1
    !insertmacro FailWith ${EXIT_HOST_BUSY} "$(TextHostBusy)"
  ${EndIf}
  Call RemoveHelperService
  ${If} $R0 != 1
    !insertmacro FailWith ${EXIT_SERVICE_REMOVAL} "$(TextServiceRemovalFailed)"
  ${EndIf}

  ; Only administrators may change the install folder, from before the first file is
  ; copied in; the data folder is the product's, whoever wrote there first.
  Push $INSTDIR
  Call FileAttributes
  Pop $0
  ${If} $0 <> ${INVALID_FILE_ATTRIBUTES}
    IntOp $0 $0 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $0 <> 0
      !insertmacro FailWith ${EXIT_FOLDER_ACCESS} "$(TextInstallFolderIsLink) $INSTDIR"
    ${EndIf}
  ${EndIf}
  StrCpy $R0 $INSTDIR
  StrCpy $R1 "${INSTALL_FOLDER_ACCESS}"
  Call MakeOwnedFolder
  ${If} $R2 == ""
    Call MakeDataFolder
  ${EndIf}
  ${If} $R2 != ""
    !insertmacro FailWith ${EXIT_FOLDER_ACCESS} "$(TextFolderAccessFailed) $R2"
  ${EndIf}

  ; The old version's files go by its list; its logs\ folder stays.
  Call RemoveListedFiles
  !insertmacro INSTALL_PAYLOAD
  FileOpen $0 "$INSTDIR\${MANIFEST_FILE}" w
  !insertmacro WRITE_MANIFEST $0
  FileClose $0
  WriteUninstaller "$INSTDIR\${UNINSTALLER_EXE}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${HOST_EXE}" "" "$INSTDIR\${HOST_EXE}" 0

  ; The entry in the list of installed programs. The uninstall commands run the
  ; uninstaller in place ("_?="), so that whoever runs them waits for the real result.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${HOST_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_EXE}" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_EXE}" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  DetailPrint "$(TextInstallingService)"
  nsExec::ExecToLog '"$INSTDIR\${HELPER_EXE}" install'
  Pop $0
  ${If} $0 != 0
    DetailPrint "${HELPER_EXE} install: $0"
    !insertmacro FailWith ${EXIT_SERVICE_INSTALL} "$(TextServiceInstallFailed)"
  ${EndIf}
SectionEnd

; ---- uninstaller -------------------------------------------------------------------

Function un.onInit
  SetRegView 64
  ; A copy of the uninstaller started with /WAITFOR=<pid> only removes what the
  ; uninstaller could not remove while it ran: its own file and the folder.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/WAITFOR=" $1
  ${IfNot} ${Errors}
    Call un.RemoveFolderAfter
    Quit
  ${EndIf}
  !insertmacro RequireAdministrator
  !insertmacro ClaimSetupMutex
FunctionEnd

; Waits for the process $1 to end, then removes the uninstaller and the install folder;
; this copy itself is deleted at the next restart.
Function un.RemoveFolderAfter
  System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2'
  ${If} $2 != 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i 60000) i'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER_EXE}"
  RMDir "$INSTDIR"
  Delete /REBOOTOK "$EXEPATH"
FunctionEnd

Section "Uninstall"
  SetRegView 64

  Call un.CloseRunningHost
  ${If} $R0 != 1
    !insertmacro FailWith ${EXIT_HOST_BUSY} "$(TextHostBusy)"
  ${EndIf}
  SetShellVarContext current
  Call un.RestoreProxyBackup
  ; The service's stop switches the product's proxy off in every profile.
  Call un.RemoveHelperService
  ${If} $R0 != 1
    !insertmacro FailWith ${EXIT_SERVICE_REMOVAL} "$(TextServiceRemovalFailed)"
  ${EndIf}

  DetailPrint "$(TextRemovingData)"
  ; This user's settings, logs and the core's data. (Other users' profiles are not
  ; reachable from here; see README.md.)
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT_KEY}"
  DeleteRegKey HKCU "Software\${PRODUCT_KEY}"
  ${If} $LOCALAPPDATA != ""
    RMDir /r "$LOCALAPPDATA\${PRODUCT_KEY}"
  ${EndIf}
  ${If} $APPDATA != ""
    RMDir /r "$APPDATA\${PRODUCT_KEY}"
  ${EndIf}
  Delete "$TEMP\${HOST_BOOTSTRAP_LOG}"
  Delete "$TEMP\${HOST_LOG}"

  ; The machine's: the monitor key, the service's data directory, the tunnel adapters'
  ; network profiles.
  DeleteRegKey HKLM "Software\${PRODUCT_KEY}"
  Call un.RemoveTunnelNetworkProfiles
  Call un.RemoveDataFolder

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  Call un.RemoveListedFiles
  Push "$INSTDIR\logs"
  Call un.FileAttributes
  Pop $0
  IntOp $0 $0 & ${FILE_ATTRIBUTE_REPARSE_POINT}
  ${If} $0 = 0
    RMDir /r "$INSTDIR\logs"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; Run in place ("_?="), the uninstaller cannot delete its own file: a copy started
  ; from the temporary folder does that once this process has ended.
  ${If} $EXEDIR == $INSTDIR
    System::Call 'kernel32::GetCurrentProcessId() i .r0'
    CopyFiles /SILENT "$EXEPATH" "$TEMP\${PRODUCT_KEY}-uninstall-$0.exe"
    Exec '"$TEMP\${PRODUCT_KEY}-uninstall-$0.exe" /WAITFOR=$0 _?=$INSTDIR'
  ${Else}
    Delete "$INSTDIR\${UNINSTALLER_EXE}"
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd

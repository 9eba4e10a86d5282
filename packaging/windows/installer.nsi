; The per-user installer of the launcher: no administrator rights, the user's own programs
; folder, a Start-menu shortcut, and an entry in the user's installed programs.
;
;   makensis -DLAUNCHER_EXE=<OrvelVeskLauncher.exe> -DOUTFILE=<OrvelVeskLauncherSetup.exe>
;            -DVERSION=0.1.0 installer.nsi
;
; /S installs or uninstalls silently; "uninstall.exe /S _?=<folder>" runs in place and waits.

Unicode true
; The 64-bit stub: the 32-bit one starts under 64-bit Wine and installs nothing.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Orvel Vesk Launcher"
!define PUBLISHER "orvelvesk"
!define IDENTIFIER "game.orvelvesk.launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"
LangString KEEP_DATA ${LANG_ENGLISH} "Also delete the game in its default folder and the launcher's own data ($LOCALAPPDATA\${IDENTIFIER})?$\r$\n$\r$\nA game installed in a folder you chose elsewhere is kept either way."
LangString KEEP_DATA ${LANG_RUSSIAN} "Удалить также игру в папке по умолчанию и данные лаунчера ($LOCALAPPDATA\${IDENTIFIER})?$\r$\n$\r$\nИгра в выбранной вами другой папке сохранится в любом случае."

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=OrvelVeskLauncher.exe" "${LAUNCHER_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\OrvelVeskLauncher.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\OrvelVeskLauncher.exe$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\OrvelVeskLauncher.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The game and the launcher's data stay unless the user says otherwise; silently they stay.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(KEEP_DATA)" /SD IDNO IDNO keep
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
keep:
SectionEnd

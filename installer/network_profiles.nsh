; Windows remembers a network profile for every network an adapter joined. The tunnel
; adapters' profiles (named after the adapter: "Vexa", "Vexa 2" to "Vexa 8") outlive
; them; the service deletes them before each tunnel start, by the same rule (exactly one
; of the adapter's eight names, case-sensitively: a user's own "Vexa Home" stays), and
; the uninstaller deletes the last ones.

!define NETWORK_PROFILES_KEY "SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles"

Function un.RemoveTunnelNetworkProfiles
  Push $R0
  Push $R1
  Push $R2
  StrCpy $R0 0
  next_profile:
    ClearErrors
    EnumRegKey $R1 HKLM "${NETWORK_PROFILES_KEY}" $R0
    StrCmp $R1 "" done
    ReadRegStr $R2 HKLM "${NETWORK_PROFILES_KEY}\$R1" "ProfileName"
    Push $R2
    Call un.IsTunnelAdapterName
    Pop $R2
    StrCmp $R2 1 0 keep
    ClearErrors
    DeleteRegKey HKLM "${NETWORK_PROFILES_KEY}\$R1"
    IfErrors keep next_profile    ; deleted: the same index names the next profile
  keep:
    IntOp $R0 $R0 + 1
    Goto next_profile
  done:
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Stack: name -> 1 when it is one of the adapter's names ("Vexa", "Vexa 2" to "Vexa 8",
; compared case-sensitively), else 0.
Function un.IsTunnelAdapterName
  Exch $R0
  Push $R1
  StrCmpS $R0 "${TUN_DEVICE_NAME}" yes
  StrCpy $R1 2
  next_number:
    StrCmpS $R0 "${TUN_DEVICE_NAME} $R1" yes
    IntOp $R1 $R1 + 1
    IntCmp $R1 8 next_number next_number
  StrCpy $R0 0
  Goto done
  yes:
    StrCpy $R0 1
  done:
  Pop $R1
  Exch $R0
FunctionEnd

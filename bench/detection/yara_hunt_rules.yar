// A threat-hunting rule set of the ordinary kind, for the whole-directory scan in
// yara_scan_bench: credential tools, loaders, web shells, ransom notes, persistence,
// packers and encoded payloads. Every rule reads the same in the engine and in the
// `yara` command and compiles there without a warning.

rule hunt_credential_dumper_strings {
  strings:
    $a = "sekurlsa::logonpasswords" nocase
    $b = "lsadump::sam" nocase
    $c = "gentilkiwi" wide ascii
    $d = "kerberos::golden" nocase
  condition: any of them
}

rule hunt_credential_dumper_binary {
  strings:
    $a = "mimilib.dll" nocase wide ascii
    $b = "mimidrv.sys" nocase
    $c = { 6D 69 6D 69 6B 61 74 7A [0-16] 2E 65 78 65 }
  condition: 2 of them
}

rule hunt_powershell_download_cradle {
  strings:
    $a = "DownloadString(" nocase
    $b = "DownloadFile(" nocase
    $c = "Net.WebClient" nocase
    $d = "IEX" fullword
  condition: ($a or $b) and ($c or $d)
}

rule hunt_powershell_encoded_command {
  strings:
    $a = "powershell" nocase
    $b = " -enc " nocase
    $c = " -EncodedCommand " nocase
    $d = "-nop -w hidden" nocase
  condition: $a and ($b or $c or $d)
}

rule hunt_powershell_amsi_bypass {
  strings:
    $a = "AmsiUtils" wide ascii
    $b = "amsiInitFailed" wide ascii
    $c = "AmsiScanBuffer" base64
  condition: any of them
}

rule hunt_php_webshell_eval {
  strings:
    $php = "<?php"
    $a = "eval(base64_decode(" nocase
    $b = "eval(gzinflate(" nocase
    $c = "assert($_POST[" nocase
    $d = "system($_GET[" nocase
  condition: $php in (0..1024) and any of ($a, $b, $c, $d)
}

rule hunt_jsp_webshell {
  strings:
    $a = "Runtime.getRuntime().exec(request.getParameter(" nocase
    $b = "<%@ page import=\"java.io.*\"" nocase
  condition: $a or ($b and filesize < 64KB)
}

rule hunt_aspx_webshell {
  strings:
    $a = "System.Diagnostics.Process" nocase
    $b = "Request.Form[\"cmd\"]" nocase
    $c = "<%@ Page Language=\"C#\"" nocase
  condition: all of them
}

rule hunt_ransom_note_text {
  strings:
    $a = "your files have been encrypted" nocase
    $b = "bitcoin" nocase fullword
    $c = "decryption key" nocase
    $d = ".onion" nocase
  condition: $a and 2 of ($b, $c, $d)
}

rule hunt_ransom_note_wide {
  strings:
    $a = "All your files are encrypted" wide nocase
    $b = "README_TO_DECRYPT" wide ascii
  condition: any of them
}

rule hunt_ransomware_extension_list {
  strings:
    $a = ".locked" fullword
    $b = ".crypted" fullword
    $c = ".encrypted" fullword
    $d = "vssadmin delete shadows" nocase
    $e = "wbadmin delete catalog" nocase
  condition: #a >= 3 or #b >= 3 or #c >= 3 or $d or $e
}

rule hunt_shadow_copy_deletion {
  strings:
    $a = "vssadmin.exe Delete Shadows /All /Quiet" nocase wide ascii
    $b = "wmic shadowcopy delete" nocase wide ascii
  condition: any of them
}

rule hunt_cobalt_named_pipes {
  strings:
    $a = "\\\\.\\pipe\\msagent_" ascii wide
    $b = "\\\\.\\pipe\\postex_" ascii wide
    $c = "\\\\.\\pipe\\status_" ascii wide
  condition: any of them
}

rule hunt_beacon_config_xor {
  strings:
    $a = "%s as %s\\%s: %d" xor(0x01-0xff)
    $b = "beacon.dll" xor(0x01-0xff)
  condition: any of them
}

rule hunt_xor_encoded_url {
  strings:
    $a = "http://" xor(0x01-0xff)
    $b = "https://" xor(0x01-0xff)
  condition: #a >= 2 or #b >= 2
}

rule hunt_xor_encoded_pe_stub {
  strings:
    $a = "This program cannot be run in DOS mode" xor(0x01-0xff)
  condition: $a
}

rule hunt_xor_single_key_config {
  strings:
    $a = "ServerAddress=" xor(0x5A)
    $b = "ServerAddress=" xor(0x37) wide
  condition: any of them
}

rule hunt_base64_powershell {
  strings:
    $a = "powershell.exe -" base64
    $b = "IEX (New-Object" base64
    $c = "FromBase64String" base64
  condition: any of them
}

rule hunt_base64_pe_header {
  strings:
    $a = "TVqQAAMAAAAEAAAA"
    $b = "TVpQAAIAAAAEAA8A"
    $c = "This program cannot be run in DOS mode" base64
  condition: any of them
}

rule hunt_base64_shell_commands {
  strings:
    $a = "/bin/bash -i >& /dev/tcp/" base64
    $b = "chmod +x /tmp/" base64
    $c = "curl -fsSL http" base64
  condition: any of them
}

rule hunt_reverse_shell_one_liners {
  strings:
    $a = "/bin/bash -i >& /dev/tcp/" nocase
    $b = "nc -e /bin/sh" nocase
    $c = "socket.socket(socket.AF_INET,socket.SOCK_STREAM)" nocase
    $d = "0<&196;exec 196<>/dev/tcp/" nocase
  condition: any of them
}

rule hunt_linux_persistence_cron {
  strings:
    $a = "* * * * * root" nocase
    $b = "/etc/cron.d/" nocase
    $c = "curl" fullword
    $d = "wget" fullword
  condition: ($a or $b) and ($c or $d)
}

rule hunt_launch_agent_persistence {
  strings:
    $a = "<key>RunAtLoad</key>"
    $b = "<key>KeepAlive</key>"
    $c = "/Users/Shared/." nocase
    $d = "/tmp/." nocase
  condition: $a and $b and ($c or $d)
}

rule hunt_macos_stealer_strings {
  strings:
    $a = "login.keychain-db" nocase
    $b = "Cookies.binarycookies" nocase
    $c = "osascript -e 'display dialog" nocase
    $d = "hidden answer" nocase
  condition: 2 of them
}

rule hunt_macos_tcc_abuse {
  strings:
    $a = "TCC.db" fullword
    $b = "kTCCServiceSystemPolicyAllFiles" wide ascii
    $c = "INSERT INTO access" nocase
  condition: $a and ($b or $c)
}

rule hunt_ssh_key_theft {
  strings:
    $a = ".ssh/id_rsa" nocase
    $b = ".ssh/id_ed25519" nocase
    $c = "authorized_keys" fullword
    $d = "scp -o StrictHostKeyChecking=no" nocase
  condition: $d and any of ($a, $b, $c)
}

rule hunt_aws_key_leak {
  strings:
    $a = /AKIA[0-9A-Z]{16}/
    $b = "aws_secret_access_key" nocase
  condition: $a and $b
}

rule hunt_private_key_material {
  strings:
    $a = "-----BEGIN RSA PRIVATE KEY-----"
    $b = "-----BEGIN OPENSSH PRIVATE KEY-----"
    $c = "-----BEGIN EC PRIVATE KEY-----"
  condition: any of them
}

rule hunt_onion_address {
  strings:
    $a = /[a-z2-7]{56}\.onion/
  condition: $a
}

rule hunt_crypto_miner_config {
  strings:
    $a = "stratum+tcp://" nocase
    $b = "\"donate-level\"" nocase
    $c = "cryptonight" nocase fullword
    $d = "xmrig" nocase fullword
  condition: 2 of them
}

rule hunt_miner_pool_domains {
  strings:
    $a = "pool.minexmr.com" nocase
    $b = "xmr.pool.minergate.com" nocase
    $c = "supportxmr.com" nocase
    $d = "nanopool.org" nocase
  condition: any of them
}

rule hunt_discord_webhook_exfil {
  strings:
    $a = /discord(app)?\.com\/api\/webhooks\/[0-9]{17,20}\//
  condition: $a
}

rule hunt_telegram_bot_exfil {
  strings:
    $a = "api.telegram.org/bot" nocase
    $b = "/sendDocument" nocase
    $c = "/sendMessage" nocase
  condition: $a and ($b or $c)
}

rule hunt_process_injection_imports {
  strings:
    $a = "VirtualAllocEx" fullword
    $b = "WriteProcessMemory" fullword
    $c = "CreateRemoteThread" fullword
    $d = "NtUnmapViewOfSection" fullword
  condition: uint16(0) == 0x5A4D and 3 of them
}

rule hunt_process_hollowing_wide {
  strings:
    $a = "ZwUnmapViewOfSection" wide ascii
    $b = "SetThreadContext" wide ascii
    $c = "ResumeThread" wide ascii
  condition: all of them
}

rule hunt_keylogger_imports {
  strings:
    $a = "SetWindowsHookExA" fullword
    $b = "GetAsyncKeyState" fullword
    $c = "GetForegroundWindow" fullword
    $d = "keylog" nocase
  condition: ($a or $b) and $c and $d
}

rule hunt_uac_bypass_registry {
  strings:
    $a = "Software\\Classes\\ms-settings\\shell\\open\\command" nocase wide ascii
    $b = "DelegateExecute" wide ascii
  condition: $a and $b
}

rule hunt_run_key_persistence {
  strings:
    $a = "Software\\Microsoft\\Windows\\CurrentVersion\\Run" nocase wide ascii
    $b = "schtasks /create" nocase
    $c = "/sc onlogon" nocase
  condition: $a or ($b and $c)
}

rule hunt_lolbin_abuse {
  strings:
    $a = "certutil -urlcache -split -f" nocase
    $b = "mshta vbscript:" nocase
    $c = "regsvr32 /s /n /u /i:" nocase
    $d = "rundll32.exe javascript:" nocase
  condition: any of them
}

rule hunt_pe_mz_header {
  strings:
    $mz = { 4D 5A 90 00 03 00 00 00 04 00 00 00 FF FF }
  condition: $mz at 0
}

rule hunt_elf_in_document {
  strings:
    $elf = { 7F 45 4C 46 02 01 01 00 }
  condition: $elf and not ($elf at 0)
}

rule hunt_embedded_pe_anywhere {
  strings:
    $a = { 4D 5A [60-120] 50 45 00 00 4C 01 }
    $b = { 4D 5A [60-120] 50 45 00 00 64 86 }
  condition: any of them and not uint16(0) == 0x5A4D
}

rule hunt_upx_packed {
  strings:
    $a = "UPX0" fullword
    $b = "UPX1" fullword
    $c = "UPX!"
  condition: uint16(0) == 0x5A4D and all of them
}

rule hunt_mpress_packed {
  strings:
    $a = ".MPRESS1"
    $b = ".MPRESS2"
  condition: $a and $b
}

rule hunt_shellcode_get_eip {
  strings:
    $a = { E8 00 00 00 00 5? 8? ?? ?? ?? ?? ?? }
    $b = { D9 EE D9 74 24 F4 5? }
  condition: any of them
}

rule hunt_shellcode_peb_walk {
  strings:
    $a = { 64 A1 30 00 00 00 8B 40 0C 8B ?? 14 }
    $b = { 65 48 8B 04 25 60 00 00 00 }
    $c = { 64 8B 35 30 00 00 00 8B 76 0C }
  condition: any of them
}

rule hunt_shellcode_api_hashing {
  strings:
    $ror13 = { C1 CF 0D 01 C7 }
    $ror13b = { C1 CA 0D 03 D0 }
    $hash_loadlibrary = { 72 6F 6F 8E }
    $hash_getprocaddress = { 7C 0D FC 5B }
  condition: any of ($ror*) and any of ($hash*)
}

rule hunt_metasploit_stager {
  strings:
    $a = { FC E8 82 00 00 00 60 89 E5 31 C0 64 8B 50 30 }
    $b = { FC 48 83 E4 F0 E8 C0 00 00 00 41 51 41 50 52 }
  condition: any of them
}

rule hunt_hex_url_scheme_alternatives {
  strings:
    $a = { 68 74 74 70 ( 73 3A 2F 2F | 3A 2F 2F ) ( 31 | 32 ) [1-3] 2E }
  condition: #a >= 2
}

rule hunt_hex_cmd_alternatives {
  strings:
    $a = { 63 6D 64 ( 2E 65 78 65 | 2E 45 58 45 ) 20 2F ( 63 | 43 | 6B | 4B ) 20 }
  condition: $a
}

rule hunt_hex_bash_alternatives {
  strings:
    $a = { 2F 62 69 6E 2F ( 62 61 73 68 | 73 68 | 7A 73 68 ) 20 2D 63 20 }
  condition: $a
}

rule hunt_hex_jumps_registry {
  strings:
    $a = { 52 65 67 53 65 74 56 61 6C 75 65 [0-12] 52 75 6E }
    $b = { 52 65 67 43 72 65 61 74 65 4B 65 79 [2-20] 53 6F 66 74 77 61 72 65 }
  condition: any of them
}

rule hunt_hex_crypto_constants {
  strings:
    $aes_sbox = { 63 7C 77 7B F2 6B 6F C5 30 01 67 2B FE D7 AB 76 }
    $sha256_k = { 98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9 }
    $rc4_ksa = { 88 ?? ?? 0F B6 ?? ?? 02 ?? ?? 0F B6 }
  condition: $aes_sbox and ($sha256_k or $rc4_ksa)
}

rule hunt_hex_tor_client {
  strings:
    $a = { 74 6F 72 72 63 [0-8] 53 6F 63 6B 73 50 6F 72 74 }
    $b = "HiddenServiceDir" nocase
  condition: any of them
}

rule hunt_hex_mach_o_dropper {
  strings:
    $macho = { CF FA ED FE 07 00 00 01 }
    $a = "/Library/LaunchAgents/" nocase
    $b = "chflags hidden" nocase
  condition: $macho at 0 and any of ($a, $b)
}

rule hunt_hex_zip_with_script {
  strings:
    $zip = { 50 4B 03 04 14 00 ?? 00 }
    $js = { 2E 6A 73 ( 65 | 0A | 0D ) }
    $vbs = { 2E 76 62 73 }
    $hta = { 2E 68 74 61 }
  condition: $zip at 0 and any of ($js, $vbs, $hta)
}

rule hunt_hex_office_macro {
  strings:
    $ole = { D0 CF 11 E0 A1 B1 1A E1 }
    $a = "AutoOpen" nocase
    $b = "Document_Open" nocase
    $c = "Shell(" nocase
  condition: $ole at 0 and ($a or $b) and $c
}

rule hunt_hex_pdf_javascript {
  strings:
    $pdf = { 25 50 44 46 2D 31 2E }
    $js = "/JavaScript" nocase
    $aa = "/OpenAction" nocase
    $launch = "/Launch" nocase
  condition: $pdf in (0..1024) and $js and ($aa or $launch)
}

rule hunt_hex_lnk_with_powershell {
  strings:
    $lnk = { 4C 00 00 00 01 14 02 00 }
    $ps = "powershell" nocase wide
  condition: $lnk at 0 and $ps
}

rule hunt_regex_suspicious_user_agent {
  strings:
    $a = /User-Agent: (curl|Wget|python-requests|Go-http-client)\/[0-9.]+/
  condition: #a >= 2
}

rule hunt_regex_ipv4_port_c2 {
  strings:
    $a = /connect\(.?[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}.?, ?[0-9]{2,5}\)/
  condition: $a
}

rule hunt_regex_powershell_obfuscation {
  strings:
    $a = /\[char\]\s*[0-9]{2,3}\s*\+\s*\[char\]\s*[0-9]{2,3}/i
  condition: #a >= 3
}

rule hunt_regex_jwt_token {
  strings:
    $a = /eyJhbGciOi[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}/
  condition: $a
}

rule hunt_regex_slack_token {
  strings:
    $a = /xox[baprs]-[0-9]{10,13}-[0-9A-Za-z-]{10,48}/
  condition: $a
}

rule hunt_counted_failed_logins {
  strings:
    $a = "Failed password for invalid user" nocase
    $b = "authentication failure" nocase
  condition: #a >= 5 or #b >= 10
}

rule hunt_counted_sudo_abuse {
  strings:
    $a = "sudo: "
    $b = "COMMAND=/bin/bash"
    $c = "COMMAND=/bin/sh"
  condition: #a >= 3 and (#b >= 2 or #c >= 2)
}

rule hunt_offset_script_header {
  strings:
    $sh = "#!/bin/sh"
    $bash = "#!/bin/bash"
    $a = "base64 -d" nocase
    $b = "| sh" nocase
  condition: ($sh at 0 or $bash at 0) and $a and $b
}

rule hunt_offset_python_dropper {
  strings:
    $py = "#!/usr/bin/env python"
    $a = "exec(zlib.decompress(base64.b64decode(" nocase
    $b = "marshal.loads(" nocase
  condition: $py at 0 and ($a or $b)
}

rule hunt_offset_small_downloader {
  strings:
    $a = "URLDownloadToFileA" fullword
    $b = "WinExec" fullword
    $c = "ShellExecuteA" fullword
  condition: uint16(0) == 0x5A4D and filesize < 200KB and $a and ($b or $c)
}

rule hunt_offset_header_in_first_kb {
  strings:
    $a = "MSCF"
    $b = "Microsoft Cabinet" nocase
  condition: $a in (0..16) and $b
}

rule hunt_wide_command_lines {
  strings:
    $a = "cmd.exe /c " wide nocase
    $b = "powershell.exe -w hidden" wide nocase
    $c = "bitsadmin /transfer" wide nocase
  condition: any of them
}

rule hunt_wide_browser_credentials {
  strings:
    $a = "\\Google\\Chrome\\User Data\\Default\\Login Data" wide ascii nocase
    $b = "\\Mozilla\\Firefox\\Profiles" wide ascii nocase
    $c = "logins.json" wide ascii
    $d = "key4.db" wide ascii
  condition: 2 of them
}

rule hunt_wide_crypto_wallets {
  strings:
    $a = "wallet.dat" wide ascii
    $b = "\\Electrum\\wallets" wide ascii nocase
    $c = "\\Exodus\\exodus.wallet" wide ascii nocase
    $d = "MetaMask" wide ascii
  condition: 2 of them
}

rule hunt_fullword_hacktools {
  strings:
    $a = "rubeus" fullword nocase
    $b = "seatbelt" fullword nocase
    $c = "sharphound" fullword nocase
    $d = "bloodhound" fullword nocase
    $e = "lazagne" fullword nocase
  condition: any of them
}

rule hunt_fullword_lateral_movement {
  strings:
    $a = "psexec" fullword nocase
    $b = "wmiexec" fullword nocase
    $c = "smbexec" fullword nocase
    $d = "\\ADMIN$" nocase
  condition: 2 of them
}

rule hunt_dns_tunneling_tools {
  strings:
    $a = "dnscat2" nocase
    $b = "iodine" fullword
    $c = "dns2tcp" nocase
  condition: any of them
}

rule hunt_linux_rootkit_strings {
  strings:
    $a = "/proc/self/exe"
    $b = "LD_PRELOAD="
    $c = "/etc/ld.so.preload"
    $d = "hide_pid" fullword
  condition: $c and ($b or $d) and $a
}

rule hunt_container_escape {
  strings:
    $a = "/var/run/docker.sock"
    $b = "release_agent" fullword
    $c = "notify_on_release" fullword
    $d = "nsenter --target 1" nocase
  condition: ($b and $c) or ($a and $d)
}

rule hunt_k8s_secret_access {
  strings:
    $a = "/var/run/secrets/kubernetes.io/serviceaccount/token"
    $b = "kubectl get secrets" nocase
  condition: $a and $b
}

rule hunt_sql_injection_payloads {
  strings:
    $a = "UNION SELECT NULL" nocase
    $b = "' OR '1'='1" nocase
    $c = "xp_cmdshell" nocase
    $d = "information_schema.tables" nocase
  condition: 2 of them
}

rule hunt_log4shell_probe {
  strings:
    $a = "${jndi:ldap://" nocase
    $b = "${jndi:rmi://" nocase
    $c = "${jndi:dns://" nocase
    $d = "${${lower:j}ndi:" nocase
  condition: any of them
}

rule hunt_phishing_kit {
  strings:
    $a = "office365" nocase
    $b = "$_POST['password']" nocase
    $c = "mail("
    $d = "Location: https://login.microsoftonline.com" nocase
  condition: $b and $c and ($a or $d)
}

rule hunt_exfil_archive_commands {
  strings:
    $a = "7z a -p" nocase
    $b = "rar a -hp" nocase
    $c = "zip -r -P" nocase
    $d = "rclone copy" nocase
  condition: any of them
}

rule hunt_suspicious_go_binary {
  strings:
    $a = "Go build ID: \""
    $b = "main.encryptFile"
    $c = "main.walkDrives"
  condition: $a and ($b or $c)
}

rule hunt_suspicious_dotnet_loader {
  strings:
    $a = "System.Reflection.Assembly" wide ascii
    $b = "Load" fullword
    $c = "FromBase64String" wide ascii
    $d = "VirtualProtect" wide ascii
  condition: $a and $b and $c and $d
}

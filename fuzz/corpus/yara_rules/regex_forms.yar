rule brace { strings: $r = /\$\{jndi:(ldap|dns):\/\// nocase fullword condition: $r }
rule quote { strings: $r = /say "hi}/ ascii private $t = "}" condition: $r or $t }
rule open { strings: $r = /never closed {
  condition: $r }
rule flags { strings: $r = /a.b/ is $s = /x/ bogus condition: any of them }
rule { condition: true }
rule after { strings: $h = { 61 [0-100] 61 [0-100] 62 } $x = "ab" xor(1-2) condition: $h or $x }

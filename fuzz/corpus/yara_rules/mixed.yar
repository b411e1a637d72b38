import "pe"
/* block */ // line
private global rule base : tag { meta: a = "}" strings: $a = "Hello" nocase wide ascii fullword $b = { 4D 5A [2-4] ( 90 | ~00 ) ?? } $c = /ab+c/is $d = "k" xor(1-3) $e = "abc" base64 base64wide
condition: ($a and #a > 1 and @a[1] < 100) or 2 of ($b, $c*) or $d at 0 or $e in (0..filesize) or uint32be(uint16(0x3C)) == 0x50450000 or pe.is_pe or elf.machine == 2 or all of them or not any of them }
rule ref { condition: BASE and filesize < 1KB }

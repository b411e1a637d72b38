#!/usr/bin/python3
"""Remakes the committed PDFs of this directory, one per common PDF writer, each
showing the same planted values and Turkish words (see PLANTED and WORDS, which the
tests in tests/dlp/ repeat):

  libreoffice.pdf  LibreOffice Writer (soffice --headless --convert-to pdf)
  reportlab.pdf    ReportLab with its default settings (ASCII85 over Flate)
  cairo.pdf        cairo (python3-cairo)
  ghostscript.pdf  Ghostscript's ps2pdf from a PostScript page
  chromium.pdf     Chromium's headless print to PDF
  qpdf_object_streams.pdf  chromium.pdf rewritten by qpdf with object streams and
                   a cross-reference stream

The writers are needed only to remake the files, not to run the tests. On Debian:
  apt-get install libreoffice-writer-nogui python3-reportlab python3-cairo \
      ghostscript chromium qpdf fonts-dejavu-core
Usage: make_pdfs.py [output directory, default: this script's directory]
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PLANTED = [
    "Kimlik 10000000146",
    "IBAN TR33 0006 1005 1978 6457 8413 26",
    "Kart 4111 1111 1111 1111",
]
WORDS = ["Ayşe", "Yağmur", "İstanbul", "ılık"]
TURKISH = "Müşteri " + WORDS[0] + " " + WORDS[1] + ", " + WORDS[2] + " " + WORDS[3] + " bir gün."
LINES = PLANTED + [TURKISH]
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def html_page() -> str:
    body = "".join(f"<p>{line}</p>\n" for line in LINES)
    return ("<!DOCTYPE html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\">"
            "<style>body{font-family:'DejaVu Sans';font-size:12pt}</style>"
            f"</head><body>\n{body}</body></html>\n")


def libreoffice(out: Path, work: Path) -> None:
    # A plain UTF-8 text read by Writer in DejaVu Sans.
    source = work / "libreoffice.txt"
    source.write_text("\n".join(LINES) + "\n", encoding="utf-8")
    profile = work / "lo-profile"
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless",
                    "--infilter=Text (encoded):UTF8,LF,DejaVu Sans,tr-TR", "--convert-to", "pdf",
                    "--outdir", str(work), str(source)],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.copy(work / "libreoffice.pdf", out / "libreoffice.pdf")


def reportlab(out: Path) -> None:
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.pdfgen import canvas

    # Default canvas settings (compressed pages, ASCII85 armour); the standard
    # Helvetica for the planted values, an embedded TrueType font for the Turkish line.
    pdfmetrics.registerFont(TTFont("DejaVuSans", FONT))
    pdf = canvas.Canvas(str(out / "reportlab.pdf"), invariant=1)
    pdf.setFont("Helvetica", 12)
    for i, line in enumerate(PLANTED):
        pdf.drawString(72, 720 - 20 * i, line)
    pdf.setFont("DejaVuSans", 12)
    pdf.drawString(72, 720 - 20 * len(PLANTED), TURKISH)
    pdf.save()


def cairo_pdf(out: Path) -> None:
    import cairo

    surface = cairo.PDFSurface(str(out / "cairo.pdf"), 595, 842)
    context = cairo.Context(surface)
    context.select_font_face("DejaVu Sans")
    context.set_font_size(12)
    for i, line in enumerate(LINES):
        context.move_to(72, 100 + 20 * i)
        context.show_text(line)
    surface.finish()


def ps_string(text: str, codes: dict) -> str:
    out = []
    for ch in text:
        if ch in codes:
            out.append("\\%03o" % codes[ch])
        elif ch in "()\\":
            out.append("\\" + ch)
        else:
            out.append(ch)
    return "(" + "".join(out) + ")"


def ghostscript(out: Path, work: Path) -> None:
    # A standard font re-encoded so that codes 128 and up name the Turkish glyphs.
    extra = {"ş": "scedilla", "ğ": "gbreve", "İ": "Idotaccent", "ı": "dotlessi", "ü": "udieresis"}
    codes = {ch: 128 + i for i, ch in enumerate(extra)}
    setup = " ".join(f"dup {codes[ch]} /{name} put" for ch, name in extra.items())
    shows = "\n".join(f"72 {720 - 20 * i} moveto {ps_string(line, codes)} show"
                      for i, line in enumerate(LINES))
    source = work / "ghostscript.ps"
    source.write_text(f"""%!PS
/Helvetica findfont dup length dict begin
  {{1 index /FID ne {{def}} {{pop pop}} ifelse}} forall
  /Encoding ISOLatin1Encoding 256 array copy {setup} def
  currentdict
end
/HelveticaTR exch definefont pop
/HelveticaTR findfont 12 scalefont setfont
{shows}
showpage
""", encoding="latin-1")
    subprocess.run(["ps2pdf", str(source), str(out / "ghostscript.pdf")], check=True)


def chromium(out: Path, work: Path) -> None:
    source = work / "chromium.html"
    source.write_text(html_page(), encoding="utf-8")
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                    "--disable-background-networking", "--disable-component-update",
                    "--no-first-run", "--disable-sync", f"--user-data-dir={work / 'chromium-profile'}",
                    "--no-pdf-header-footer", f"--print-to-pdf={out / 'chromium.pdf'}",
                    source.as_uri()],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def qpdf_object_streams(out: Path) -> None:
    subprocess.run(["qpdf", "--object-streams=generate", "--compress-streams=y",
                    str(out / "chromium.pdf"), str(out / "qpdf_object_streams.pdf")], check=True)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as temp:
        work = Path(temp)
        libreoffice(out, work)
        reportlab(out)
        cairo_pdf(out)
        ghostscript(out, work)
        chromium(out, work)
        qpdf_object_streams(out)


if __name__ == "__main__":
    main()

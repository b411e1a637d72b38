#!/usr/bin/python3
"""Writes real office documents and a compressed PDF holding the detectors' worked
values into the directory given as the only argument: sample.docx, sample.xlsx and
sample.pdf."""
import sys
from pathlib import Path

from docx import Document
from openpyxl import Workbook
from reportlab import rl_config
from reportlab.pdfgen import canvas

LINES = [
    "Kimlik 10000000146",
    "IBAN TR33 0006 1005 1978 6457 8413 26",
    "Kart 4111 1111 1111 1111",
    "vergi no 1234567890",
]


def main() -> None:
    out = Path(sys.argv[1])
    document = Document()
    for line in LINES:
        document.add_paragraph(line)
    document.save(out / "sample.docx")

    workbook = Workbook()
    sheet = workbook.active
    for row, line in enumerate(LINES, start=1):
        sheet.cell(row=row, column=1, value=line)
    workbook.save(out / "sample.xlsx")

    # Compressed content streams, not ASCII85 armoured; the standard fonts keep the
    # text as literal strings.
    rl_config.useA85 = 0
    pdf = canvas.Canvas(str(out / "sample.pdf"), pageCompression=1)
    pdf.setFont("Helvetica", 12)
    for i, line in enumerate(LINES):
        pdf.drawString(72, 720 - 20 * i, line)
    pdf.save()


if __name__ == "__main__":
    main()

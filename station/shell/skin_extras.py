#!/usr/bin/env python3
"""Makes the skin files the station loads under other suffixes from the drawn PNGs:
the background "VkLoginDlg_Bg.jpg" and the icon "vaskoricon.ico" (an icon file holding
one PNG image)."""
import os, struct, sys

skin = sys.argv[1]

def read(name):
    with open(os.path.join(skin, name), "rb") as f:
        return f.read()

def write(name, data):
    tmp = os.path.join(skin, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, os.path.join(skin, name))

# The image loader recognises the PNG by its content whatever the suffix.
write("VkLoginDlg_Bg.jpg", read("VkLoginDlg_Bg.png"))

png = read("vaskoricon.png")
w, h = struct.unpack(">II", png[16:24])
icon = struct.pack("<HHH", 0, 1, 1)
icon += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(png), 6 + 16)
write("vaskoricon.ico", icon + png)

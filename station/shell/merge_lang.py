#!/usr/bin/env python3
"""Writes the program's language file: the shell's vaskorlang.xml plus the texts other
areas keep in their own vaskorlang-*.xml. The first text of a key wins.
Usage: merge_lang.py OUT BASE [EXTRA...]"""
import sys
import xml.etree.ElementTree as ET

out, base, extras = sys.argv[1], sys.argv[2], sys.argv[3:]
root = ET.parse(base).getroot()
langs = {child.tag: child for child in root}
for path in extras:
    for lang in ET.parse(path).getroot():
        target = langs.get(lang.tag)
        if target is None:
            target = langs[lang.tag] = ET.SubElement(root, lang.tag)
        have = {e.tag for e in target}
        for e in lang:
            if e.tag not in have:
                target.append(e)
                have.add(e.tag)
ET.indent(root, space="   ")
tmp = out + ".tmp"
ET.ElementTree(root).write(tmp, encoding="UTF-8", xml_declaration=True)
import os
os.replace(tmp, out)

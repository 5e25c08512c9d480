#!/usr/bin/env python3
"""The window's English is complete and current: every text the sources hand to tr() (and the tunnels'
texts) is in ui/translations/orvalis_en.ts with a finished translation, and the file holds no text the
sources no longer have. Runs the project's own collection (scripts/update-translations) on a copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TS = os.path.join(ROOT, "ui", "translations", "orvalis_en.ts")


def messages(path):
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.find("name").text
        for message in context.iter("message"):
            translation = message.find("translation")
            found[(name, message.find("source").text)] = (translation.get("type"), translation.text or "")
    return found


def main():
    committed = messages(TS)
    with tempfile.TemporaryDirectory(prefix="orv-ts-") as folder:
        copy = os.path.join(folder, "orvalis_en.ts")
        shutil.copyfile(TS, copy)
        subprocess.run([os.path.join(ROOT, "scripts", "update-translations"), copy], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        collected = messages(copy)
    problems = []
    for key in sorted(set(collected) - set(committed)):
        problems.append("not in the translation: %s %r" % key)
    for key in sorted(set(committed) - set(collected)):
        problems.append("no longer in the sources: %s %r" % key)
    for key, (kind, text) in sorted(committed.items()):
        if kind in ("unfinished", "vanished", "obsolete") or not text.strip():
            problems.append("not translated: %s %r" % key)
        elif key[1].count("%") != text.count("%"):
            problems.append("placeholders differ: %s %r -> %r" % (key[0], key[1], text))
    if problems:
        print("\n".join(problems))
        print("run scripts/update-translations, then translate what is new")
        return 1
    print("%d texts, all translated" % len(committed))
    return 0


if __name__ == "__main__":
    sys.exit(main())

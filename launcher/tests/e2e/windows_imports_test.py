#!/usr/bin/python3
"""The Windows executable imports nothing that Windows 10 1507 lacks, so that
the loader of an older Windows 10 (LTSB 2016 is 1607) does not refuse it with
"entry point not found" before the program can say anything. Functions that
came later are looked up at run time instead.

The imports are read from `objdump -p` and checked against an allowlist of
"DLL function" lines; "DLL *" allows a whole library (the C runtime).

Usage: windows_imports_test.py OBJDUMP WENDRA_SERVER_EXE ALLOWLIST
       windows_imports_test.py --self-test
"""

import re
import subprocess
import sys
import unittest

DLL_LINE = re.compile(r"^\s*DLL Name:\s*(\S+)\s*$")
# "\t15a1f8\t 1604  RegCloseKey": address, hint, name. Imports by ordinal
# have no name and show as "<ordinal>  <number>".
FUNCTION_LINE = re.compile(r"^\s+[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$")


def parse_imports(objdump_text):
    """{(dll in lower case, function)} from the import tables of `objdump -p`."""
    imports = set()
    dll = None
    in_imports = False
    for line in objdump_text.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
            continue
        if not in_imports:
            continue
        if line and not line[0].isspace():
            break  # the next part of the dump
        match = DLL_LINE.match(line)
        if match:
            dll = match.group(1).lower()
            continue
        match = FUNCTION_LINE.match(line)
        if match and dll is not None:
            imports.add((dll, match.group(2)))
    return imports


def parse_allowlist(text):
    """{(dll in lower case, function or "*")}; '#' starts a comment."""
    allowed = set()
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            dll, function = line.split()
            allowed.add((dll.lower(), function))
    return allowed


def not_allowed(imports, allowed):
    """The imports that the allowlist does not cover, sorted."""
    return sorted(
        (dll, function)
        for dll, function in imports
        if (dll, function) not in allowed and (dll, "*") not in allowed
    )


SAMPLE_DUMP = """
There is an import table in .idata at 0x140159000

The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 00159000\t001590b8 00000000 00000000 0015b338 00159958

\tDLL Name: ADVAPI32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t15a1f8\t 1604  RegCloseKey
\t15a206\t 1642  RegGetValueW

 00159014\t001590e0 00000000 00000000 0015b34c 00159980

\tDLL Name: USER32.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t15a238\t  704  GetDpiForWindow

\tDLL Name: msvcrt.dll
\tvma:  Hint/Ord Member-Name Bound-To
\t15a300\t  12  malloc

 00159028\t00000000 00000000 00000000 00000000 00000000

The Export Tables (interpreted .edata section contents)
\t[   0] +base[   1] 0000 ExportedButNotImported
"""


class ParserTest(unittest.TestCase):
    def test_reads_each_dll_and_its_functions_and_stops_at_the_next_table(self):
        self.assertEqual(
            parse_imports(SAMPLE_DUMP),
            {
                ("advapi32.dll", "RegCloseKey"),
                ("advapi32.dll", "RegGetValueW"),
                ("user32.dll", "GetDpiForWindow"),
                ("msvcrt.dll", "malloc"),
            },
        )

    def test_a_function_outside_the_list_is_reported_and_a_whole_dll_may_be_allowed(self):
        allowed = parse_allowlist(
            "# comment\nADVAPI32.dll RegCloseKey\nadvapi32.dll RegGetValueW  # trailing\n"
            "msvcrt.dll *\n"
        )
        self.assertEqual(
            not_allowed(parse_imports(SAMPLE_DUMP), allowed),
            [("user32.dll", "GetDpiForWindow")],
        )


def check_executable(objdump, executable, allowlist):
    dump = subprocess.run(
        [objdump, "-p", executable], check=True, capture_output=True, text=True
    ).stdout
    imports = parse_imports(dump)
    if not imports:
        print("no imports read from " + executable, file=sys.stderr)
        return 1
    with open(allowlist, encoding="utf-8") as file:
        allowed = parse_allowlist(file.read())
    extra = not_allowed(imports, allowed)
    for dll, function in extra:
        print(f"imported but not in {allowlist}: {dll} {function}", file=sys.stderr)
    print(f"{len(imports)} imports checked, {len(extra)} not allowed")
    return 1 if extra else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        unittest.main(argv=sys.argv[:1])
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(check_executable(*sys.argv[1:]))

#!/usr/bin/python3
"""What the Windows executable carries for the system, read back from the
file: a windowed 64-bit program, its icon group, its version information and
its application manifest.

Usage: windows_resources_test.py WENDRA_SERVER_EXE
"""

import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"


def resources(pe, kind):
    """{name or id: bytes} of one resource type, first language of each."""
    found = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            data = item.directory.entries[0].data.struct
            found[item.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


class Executable(unittest.TestCase):
    pe = None

    def test_is_a_windowed_x64_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_icon_group_32512_holds_one_32x32_32bpp_image(self):
        groups = resources(self.pe, RT_GROUP_ICON)
        self.assertEqual(list(groups), [32512])
        reserved, kind, count = struct.unpack_from("<HHH", groups[32512])
        self.assertEqual((reserved, kind, count), (0, 1, 1))
        width, height, _, _, planes, bits, size, image_id = struct.unpack_from("<BBBBHHIH", groups[32512], 6)
        self.assertEqual((width, height, planes, bits), (32, 32, 1, 32))
        image = resources(self.pe, RT_ICON)[image_id]
        self.assertEqual(len(image), size)
        # The image itself: a bitmap header for 32 x (2 x 32) pixels, 32 bpp.
        self.assertEqual(struct.unpack_from("<IiiHH", image), (40, 32, 64, 1, 32))

    def test_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        major, minor, patch = (int(part) for part in Executable.version.split("."))
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (major << 16 | minor, patch << 16))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS),
                         (major << 16 | minor, patch << 16))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileSubtype), (0x40004, 1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))

        tables, translations = [], []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables = info.StringTable
            if info.Key == b"VarFileInfo":
                translations = [var.entry for var in info.Var]
        self.assertEqual([table.LangID for table in tables], [b"000004b0"])
        strings = {key.decode(): value.decode() for key, value in tables[0].entries.items()}
        self.assertEqual(set(strings), {"CompanyName", "FileDescription", "FileVersion",
                                        "ProductName", "ProductVersion"})
        self.assertTrue(strings["CompanyName"])
        self.assertEqual(strings["FileDescription"], "Wendra Server")
        self.assertEqual(strings["ProductName"], "Wendra Server")
        self.assertEqual(strings["FileVersion"], Executable.version)
        self.assertEqual(strings["ProductVersion"], Executable.version)
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])

    def test_manifest_names_common_controls_6_and_nothing_else(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(list(manifests), [1])
        root = ElementTree.fromstring(manifests[1])
        self.assertEqual(root.get("manifestVersion"), "1.0")
        # Exactly one dependency; no trustInfo (execution level), no
        # compatibility and no application (DPI) settings.
        self.assertEqual([child.tag for child in root], [ASM_V1 + "dependency"])
        identities = root.findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
        self.assertEqual(len(identities), 1)
        self.assertEqual(dict(identities[0].attrib), {
            "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
            "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"})


if __name__ == "__main__":
    # The executable, and the version the build gave it (project(VERSION)).
    Executable.pe = pefile.PE(sys.argv.pop(1))
    Executable.version = sys.argv.pop(1)
    unittest.main()

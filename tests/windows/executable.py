#!/usr/bin/env python3
"""The version resource and the application manifest in the built executable."""
import subprocess
import sys

from harness import Windows, main


class Executable(Windows):
    def run(self):
        """The version resource and the application manifest are in the built executable."""
        result = subprocess.run(self.wine + [self.args.resources, self.path(self.args.binary)], capture_output=True,
                                timeout=60)
        with open(self.args.manifest, "rb") as manifest_file:
            manifest = manifest_file.read()
        four = ".".join((self.args.version.split(".") + ["0", "0", "0"])[:4])
        expected = (f"FILEVERSION {four}\nPRODUCTVERSION {four}\nFILETYPE 1\n"
                    "CompanyName: The prtconv developers\n"
                    "FileDescription: Part-file converter run by a CAM application\n"
                    f"FileVersion: {self.args.version}\nInternalName: prtconv\n"
                    "LegalCopyright: Copyright (c) 2026 The prtconv developers, MIT License\n"
                    f"OriginalFilename: prtconv.exe\nProductName: prtconv\nProductVersion: {self.args.version}\n"
                    "manifest:\n").encode() + manifest
        problems = []
        if result.returncode != 0 or result.stdout != expected:
            problems.append(f"status {result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r},"
                            f" expected {expected!r}")
        required = [b'level="asInvoker"', b'<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                    b'<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>']
        problems += [f"manifest lacks {item!r}" for item in required if item not in manifest]
        if b"<activeCodePage" in manifest:
            problems.append("manifest declares an activeCodePage")
        return problems, 1


if __name__ == "__main__":
    sys.exit(main(Executable))

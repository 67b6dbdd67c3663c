#!/usr/bin/python3
"""Writes the C++ definition of PnpVendorTable from a pnp.ids file.

Each line of pnp.ids is "<code>\t<name>". Codes are kept exactly as the
registry writes them; a repeated code or a malformed line fails the build
rather than silently dropping a manufacturer.
"""
import sys


def cxx_literal(text):
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: generate_pnp_vendor_table.py <pnp.ids> <output.cpp>")
    pairs = {}
    with open(sys.argv[1], encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.startswith("#"):
                continue
            code, sep, name = line.partition("\t")
            if not sep or len(code) != 3:
                sys.exit("%s:%d: malformed line" % (sys.argv[1], number))
            if code in pairs:
                sys.exit("%s:%d: code %s listed twice" % (sys.argv[1], number, code))
            pairs[code] = name.strip()
    with open(sys.argv[2], "w", encoding="ascii") as out:
        out.write("// Generated from %s; do not edit.\n" % sys.argv[1])
        out.write('#include "edid/pnp_vendor_table.h"\n\n')
        out.write("const std::unordered_map<std::string, std::string> PnpVendorTable = {\n")
        for code, name in pairs.items():
            out.write("    {%s, %s},\n" % (cxx_literal(code), cxx_literal(name)))
        out.write("};\n")


if __name__ == "__main__":
    main()

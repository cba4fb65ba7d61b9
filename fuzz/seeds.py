#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora under fuzz/corpus/<target>/: a few small inputs each
that reach the interesting parts of their parser. Run from anywhere; it replaces the seeds it
writes and nothing else. Needs the zstd command."""
import base64
import gzip
import io
import os
import struct
import subprocess
import zipfile

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def archive(entries):
    """A ZIP archive of (name, data, method, unix mode or None) entries."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2025, 3, 14, 9, 26, 52))
            info.compress_type = method
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


def pe_image(payload, signed):
    """A PE32+ image with no sections, `payload` after its headers and, when `signed`, a
    certificate table after the payload that the data directory points at."""
    pe_at = 0x40
    opt_len = 112 + 16 * 8
    headers = pe_at + 4 + 20 + opt_len
    dos = bytearray(b"MZ" + bytes(62))
    struct.pack_into("<I", dos, 0x3C, pe_at)
    file_header = struct.pack("<HHIIIHH", 0x8664, 0, 0, 0, 0, opt_len, 0x22)
    opt = bytearray(opt_len)
    struct.pack_into("<H", opt, 0, 0x20B)
    struct.pack_into("<I", opt, 108, 16)
    cert = b"\x10\x00\x00\x00\x00\x02\x02\x00" + bytes(8)
    if signed:
        struct.pack_into("<II", opt, 112 + 4 * 8, headers + len(payload), len(cert))
    image = bytes(dos) + b"PE\0\0" + file_header + bytes(opt) + payload
    return image + cert if signed else image


def payload_seeds():
    d, s = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
    plain = archive([("install.ps1", "Write-Output 'tarnel: installed'\r\n" * 4, d, None),
                     ("tarnel/", "", s, None),
                     ("tarnel/agent.bin", bytes(range(64)), s, None)])
    write("payload", "plain.zip", plain)
    write("payload", "signed.exe", pe_image(plain, True))
    write("payload", "unsigned.exe", pe_image(archive([("a.txt", "a", s, None)]), False))
    # Names and kinds that extraction must refuse or keep inside its directory.
    write("payload", "names.zip", archive([("dir/../a.txt", "a", s, None),
                                            ("dir\\b.txt", "b", d, None),
                                            ("link", "../outside", s, 0o120777),
                                            ("sub", "", s, 0o040755),
                                            ("sub/c.txt", "c", s, None),
                                            ("dir/../../escape.txt", "x", s, None)]))


def manifest_seeds():
    sha = "0" * 63 + "1"
    write("manifest", "good.json",
          '{"chain":"tarnel","platform":"windows-amd64","version":"1.2.3",'
          '"artifacts":[{"name":"install.ps1","sha256":"%s","size":42}]}' % sha)
    write("manifest", "fields.json",
          '{"Chain":"tarnel","PLATFORM":"windows-amd64","version":"1.4.2-rc.1","system":"x",'
          '"min_tarnel":"1.0","vm":"v","inputs":"i","min_upgrade_from":"0.9",'
          '"artifacts":[{"name":"agent.msi.zst","sha256":"%s","size":9,"mode":420},null]}' % sha)
    write("manifest", "escapes.json",
          '{"chain":"t\\u0061rnel","platform":"\\ud800x","version":"1",'
          '"artifacts":[],"artifacts":[{"name":"caf\\u00e9"}], "x":[1,{"y":null}]}')
    write("manifest", "bad.json", '{"version":"1",}')


def pem_block(label, der):
    body = base64.encodebytes(der).decode()
    return "-----BEGIN %s-----\n%s-----END %s-----\n" % (label, body, label)


def keyring_seeds():
    prefix = bytes.fromhex("302a300506032b6570032100")
    key = prefix + bytes(range(1, 33))
    write("keyring", "one.pem", pem_block("PUBLIC KEY", key))
    write("keyring", "two.pem", "release key\n" + pem_block("PUBLIC KEY", key) +
          pem_block("PUBLIC KEY", prefix + bytes(range(33, 65))))
    write("keyring", "headers.pem", "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\n\n" +
          base64.encodebytes(key).decode() + "-----END PUBLIC KEY-----\n")
    write("keyring", "other.pem", pem_block("PRIVATE KEY", b"\x30\x03\x02\x01\x00"))
    write("keyring", "x25519.der", bytes.fromhex("302a300506032b656e032100") + bytes(32))


def zstd(data, *args):
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, capture_output=True,
                          check=True).stdout


def expand_seeds():
    text = b"tarnel agent\n" * 40
    write("expand", "fits.zst", struct.pack("<H", 4096) + zstd(text))
    write("expand", "over.zst", struct.pack("<H", 100) + zstd(text, "--no-check"))
    skippable = struct.pack("<II", 0x184D2A50, 3) + b"abc"
    write("expand", "frames.zst",
          struct.pack("<H", 60000) + zstd(b"one\n") + skippable + zstd(bytes(300), "-19"))
    write("expand", "cut.zst", struct.pack("<H", 4096) + zstd(text)[:-5])


def gunzip_seeds():
    text = b"tarnel agent\n" * 40
    one = gzip.compress(text, mtime=0)
    write("gunzip", "one.gz", bytes([0xff, 0x10]) + one)
    write("gunzip", "members.gz", bytes([7, 0]) + one + gzip.compress(b"", mtime=0) + one)
    write("gunzip", "cut.gz", bytes([0xff, 0x10]) + one[:-3])
    write("gunzip", "trailing.gz", bytes([0, 1]) + one + b"\x1f\x8b")
    write("gunzip", "empty.gz", bytes([0xff, 0xff]))


def text_seeds():
    write("text", "output.txt",
          "tarnel: unpacking the install ...\r\n\n   \r\n"
          "2025/03/14 09:26:53 install: fetching + verifying tarnel/agent.bin \r \r\n"
          "  caf\u00e9 \u20ac \U0001F600\nkeeps\tits tab\t\n\xa0\u2003\nno line feed \r")
    write("text", "failure.txt",
          "2024/02/29  9:05:07 tarnel: checking host readiness\n"
          "tarnel: ERROR: the tap driver did not install\n\x01")
    write("text", "bytes.txt", b"\xff not UTF-8\n\xed\xa0\x80\xed\xb0\x80 \xc0\xaf \xf4\x90\x80\x80"
          b"\x00\xd8\x00\xdc\x3d\xd8\x02")


payload_seeds()
manifest_seeds()
keyring_seeds()
expand_seeds()
gunzip_seeds()
text_seeds()

#!/usr/bin/python3
"""Writes the fixtures of the library-reader tests into OUT, with Pillow and the formats'
own command-line tools, and the reference decodes the tests compare with.

make_fixtures.py OUT [--bands | --webp-bands]

Every fixture is small (37 x 23 pixels: odd sizes hit row padding and partial tiles);
with --bands, only the large JPEG 2000 files of bands(); with --webp-bands, only the
large WebP files of webp_bands().
References: NAME.ref.png is the independent decoder's output (dwebp, heif-convert,
opj_decompress); for TIFF the tests let Pillow decode the TIFF itself. The 16-bit files
hold the values of Value16() below, which the tests compute on their own.
A fixture whose tool fails is left out; the tests skip what is missing.
"""
import os
import struct
import subprocess
import sys

from PIL import Image, ImageCms

W, H = 37, 23


def value16(x, y, c):
    # The same formula the tests use for the expected 16-bit samples.
    return (x * 4099 + y * 257 + c * 12345) & 0xFFFF


def base_rgb():
    im = Image.new("RGB", (W, H))
    im.putdata([((x * 7 + y * 3) % 256, (x * 11 + 40) % 256, (y * 13 + x) % 256)
                for y in range(H) for x in range(W)])
    return im


def base_rgba():
    im = base_rgb().convert("RGBA")
    a = Image.new("L", (W, H))
    a.putdata([(x * 255 // (W - 1)) if y % 3 else 255 for y in range(H) for x in range(W)])
    im.putalpha(a)
    return im


def tiff16(path, spp):
    """An uncompressed little-endian TIFF of 16-bit samples (1 = gray, 3 = RGB)."""
    data = b"".join(struct.pack("<H", value16(x, y, c))
                    for y in range(H) for x in range(W) for c in range(spp))
    entries = []
    bps_offset = 8 + len(data)
    extra = struct.pack("<HHH", 16, 16, 16) if spp == 3 else b""
    ifd_offset = bps_offset + len(extra)

    def entry(tag, typ, count, value):
        entries.append(struct.pack("<HHII", tag, typ, count, value) if typ == 4 else
                       struct.pack("<HHIHH", tag, typ, count, value, 0))

    entry(256, 3, 1, W)
    entry(257, 3, 1, H)
    if spp == 3:
        entries.append(struct.pack("<HHII", 258, 3, 3, bps_offset))
    else:
        entry(258, 3, 1, 16)
    entry(259, 3, 1, 1)
    entry(262, 3, 1, 2 if spp == 3 else 1)
    entry(273, 4, 1, 8)
    entry(277, 3, 1, spp)
    entry(278, 3, 1, H)
    entry(279, 4, 1, len(data))
    ifd = struct.pack("<H", len(entries)) + b"".join(entries) + struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(b"II*\0")
        f.write(struct.pack("<I", ifd_offset))
        f.write(data)
        f.write(extra)
        f.write(ifd)


def ppm16(path):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n65535\n" % (W, H))
        f.write(b"".join(struct.pack(">H", value16(x, y, c))
                         for y in range(H) for x in range(W) for c in range(3)))


def png16(path, w, h, value):
    """A 16-bit RGB PNG (Pillow writes 16 bits for grey only)."""
    import zlib
    raw = b"".join(b"\0" + b"".join(struct.pack(">H", value(x, y, c))
                                    for x in range(w) for c in range(3)) for y in range(h))
    chunk = lambda t, d: (struct.pack(">I", len(d)) + t + d +
                          struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def with_irot(src, dst, angle):
    """Copies a HEIF file of one item and gives that item an irot property: a 9-byte box at
    the end of ipco, its index in the item's ipma entry, and the data offsets after meta
    moved by the 10 bytes meta grows."""
    d = bytearray(open(src, "rb").read())
    be = lambda a, n: int.from_bytes(d[a:a + n], "big")
    put = lambda a, n, v: d.__setitem__(slice(a, a + n), v.to_bytes(n, "big"))

    def children(a, b):
        out = {}
        while a + 8 <= b:
            size = be(a, 4)
            out[bytes(d[a + 4:a + 8])] = (a, a + size)
            a += size
        return out

    top = children(0, len(d))
    meta = top[b"meta"]
    inner = children(meta[0] + 12, meta[1])
    iprp = inner[b"iprp"]
    props = children(iprp[0] + 8, iprp[1])
    ipco, ipma = props[b"ipco"], props[b"ipma"]
    count = len(children(ipco[0] + 8, ipco[1]))
    # iloc (version 0 or 1): each extent's offset, or the base offset, moves by 10.
    il = inner[b"iloc"][0] + 8
    version = d[il]
    osz, lsz, bsz = d[il + 4] >> 4, d[il + 4] & 15, d[il + 5] >> 4
    at = il + 8
    for _ in range(be(il + 6, 2)):
        at += 2 + (2 if version >= 1 else 0) + 2
        base = be(at, bsz) if bsz else 0
        if base:
            put(at, bsz, base + 10)
        at += bsz
        extents = be(at, 2)
        at += 2
        for _ in range(extents):
            if not base and osz:
                put(at, osz, be(at, osz) + 10)
            at += osz + lsz
    for box, grow in ((ipma, 1), (ipco, 9), (iprp, 10), (meta, 10)):
        put(box[0], 4, be(box[0], 4) + grow)
    # ipma (version 0, 1-byte indices): entry count, then item 1's entry of n indices; it
    # follows ipco, so it takes its byte before ipco takes its box.
    at = ipma[0] + 12 + 4
    n = d[at + 2]
    d[at + 2] = n + 1
    d[at + 3 + n:at + 3 + n] = bytes([0x80 | (count + 1)])
    d[ipco[1]:ipco[1]] = struct.pack(">I4sB", 9, b"irot", angle)
    open(dst, "wb").write(bytes(d))


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def bands(out):
    """JPEG 2000 files whose components are larger than one pass decodes (3.3 megapixels),
    read in bands of rows: one lossless, one lossless in tiles, one irreversible with the
    picture offset on the grid, and opj_decompress's decoding of it. Made only on request (they take seconds)."""
    os.makedirs(out, exist_ok=True)
    p = lambda n: os.path.join(out, n)
    size = (1901, 1733)
    big = Image.merge("RGB", (Image.effect_noise(size, 60), Image.linear_gradient("L").resize(size),
                              Image.radial_gradient("L").resize(size)))
    big.save(p("bands.ppm"))
    run("opj_compress", "-i", p("bands.ppm"), "-o", p("bands_lossless.jp2"))
    run("opj_compress", "-t", "512,384", "-i", p("bands.ppm"), "-o", p("bands_tiled.j2k"))
    run("opj_compress", "-I", "-r", "30", "-d", "5,3", "-i", p("bands.ppm"), "-o", p("bands_lossy.j2k"))
    run("opj_decompress", "-quiet", "-i", p("bands_lossy.j2k"), "-o", p("bands_lossy.j2k.ref.png"))


def webp_bands(out):
    """WebP files with alpha large enough that the reader takes their rows in many bands
    (1.9 megapixels of noise: about a megabyte lossy), and dwebp's decoding of each."""
    os.makedirs(out, exist_ok=True)
    p = lambda n: os.path.join(out, n)
    size = (1901, 1033)
    alpha = Image.linear_gradient("L").resize(size).point(lambda v: 0 if v < 40 else v)
    big = Image.merge("RGBA", (Image.effect_noise(size, 60), Image.linear_gradient("L").resize(size),
                               Image.radial_gradient("L").resize(size), alpha))
    big.save(p("webp_bands.png"))
    run("cwebp", "-quiet", "-q", "90", p("webp_bands.png"), "-o", p("bands_alpha_lossy.webp"))
    run("cwebp", "-quiet", "-lossless", "-z", "0", p("webp_bands.png"), "-o", p("bands_alpha_lossless.webp"))
    for n in ("bands_alpha_lossy", "bands_alpha_lossless"):
        run("dwebp", "-quiet", p(f"{n}.webp"), "-o", p(f"{n}.ref.png"))


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--bands":
        return bands(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--webp-bands":
        return webp_bands(sys.argv[1])
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda n: os.path.join(out, n)
    rgb, rgba = base_rgb(), base_rgba()
    rgb.save(p("base.png"))
    rgba.save(p("base_rgba.png"))
    rgb.save(p("base.ppm"))
    rgb.convert("L").save(p("base.pgm"))
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    with open(p("srgb.icc"), "wb") as f:
        f.write(srgb)
    exif = Image.Exif()
    exif[271] = "FixtureMaker"
    exif[272] = "FixtureModel"
    exif[274] = 6
    with open(p("exif.bin"), "wb") as f:
        f.write(exif.tobytes())
    with open(p("xmp.xml"), "wb") as f:
        f.write(b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>')

    # TIFF through Pillow (libtiff for the compressed ones).
    for comp in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"):
        rgb.save(p(f"rgb_{comp}.tif"), compression=comp)
    rgb.save(p("rgb_jpeg.tif"), compression="jpeg", quality=90)
    rgba.save(p("rgba_lzw.tif"), compression="tiff_lzw")
    rgb.convert("L").save(p("gray.tif"), compression="tiff_lzw")
    rgb.convert("L").point(lambda v: 255 if v > 100 else 0).convert("1").save(
        p("bilevel_g4.tif"), compression="group4")
    rgb.convert("P", palette=Image.ADAPTIVE, colors=200).save(p("palette.tif"),
                                                               compression="tiff_lzw")
    Image.frombytes("CMYK", (W, H), bytes((i * 37) % 256 for i in range(W * H * 4))).save(
        p("cmyk.tif"))
    rgb.save(p("meta.tif"), dpi=(150, 75), tiffinfo={274: 6}, icc_profile=srgb)
    # Layouts through libtiff's own copier.
    run("tiffcp", "-t", "-w", "16", "-l", "16", p("rgb_raw.tif"), p("rgb_tiled.tif"))
    run("tiffcp", "-p", "separate", "-c", "lzw", p("rgb_raw.tif"), p("rgb_planar.tif"))
    run("tiffcp", "-c", "lzw:2", "-r", "5", p("rgb_raw.tif"), p("rgb_predictor.tif"))
    run("tiffcp", "-c", "zip", "-t", "-w", "16", "-l", "16", "-p", "separate",
        p("rgba_lzw.tif"), p("rgba_tiled_planar.tif"))
    run("tiffcp", p("rgb_raw.tif"), p("gray.tif"), p("pages.tif"))
    tiff16(p("rgb16.tif"), 3)
    tiff16(p("gray16.tif"), 1)
    run("tiffcp", "-c", "lzw:2", p("rgb16.tif"), p("rgb16_lzw.tif"))
    run("tiffcp", "-t", "-w", "16", "-l", "16", "-c", "zip", p("rgb16.tif"), p("rgb16_tiled.tif"))

    # WebP.
    run("cwebp", "-quiet", "-lossless", p("base.png"), "-o", p("lossless.webp"))
    run("cwebp", "-quiet", "-q", "80", p("base.png"), "-o", p("lossy.webp"))
    run("cwebp", "-quiet", "-lossless", "-exact", p("base_rgba.png"), "-o", p("alpha.webp"))
    run("cwebp", "-quiet", "-q", "80", p("base_rgba.png"), "-o", p("alpha_lossy.webp"))
    for n in ("lossy", "alpha_lossy"):
        run("dwebp", "-quiet", p(f"{n}.webp"), "-o", p(f"{n}.ref.png"))
    rgb.transpose(Image.FLIP_LEFT_RIGHT).save(p("frame1.png"))
    run("img2webp", "-lossless", p("base.png"), p("frame1.png"), "-o", p("anim.webp"))
    run("webpmux", "-set", "icc", p("srgb.icc"), p("lossless.webp"), "-o", p("icc.webp"))
    run("webpmux", "-set", "exif", p("exif.bin"), p("icc.webp"), "-o", p("exif.webp"))
    run("webpmux", "-set", "xmp", p("xmp.xml"), p("exif.webp"), "-o", p("meta.webp"))

    # HEIF and AVIF.
    run("heif-enc", "-q", "90", p("base.png"), "-o", p("rgb.heic"))
    run("heif-enc", "-q", "90", p("base_rgba.png"), "-o", p("alpha.heic"))
    rgb.save(p("exif.jpg"), quality=95, exif=exif.tobytes())
    run("heif-enc", "-q", "90", p("exif.jpg"), "-o", p("exif.heic"))
    # Display P3 primaries (12) with the sRGB curve (13), BT.601 matrix, full range; the
    # AV1 encoder writes them as an nclx box.
    run("heif-enc", "-q", "90", "--matrix_coefficients=6", "--colour_primaries=12",
        "--transfer_characteristic=13", "--full_range_flag=1", "-A", p("base.png"), "-o",
        p("nclx.avif"))
    rgb.save(p("icc.png"), icc_profile=srgb)
    run("heif-enc", "-q", "90", p("icc.png"), "-o", p("icc.heic"))
    run("heif-enc", "-q", "90", "-A", p("base.png"), "-o", p("rgb.avif"))
    # Grids of 3 x 2 tiles of 64 x 64 cut to 150 x 100, the first HEIF one with each tile's
    # data in two extents (the reader decodes a grid row by row). libheif's own decode of tiles
    # smaller than 64 x 64 differs from run to run, so the tiles are not smaller.
    wide = Image.new("RGB", (150, 100))
    wide.putdata([((x * 7 + y * 3) % 256, (x * 11 + 40) % 256, (y * 13 + x) % 256)
                  for y in range(100) for x in range(150)])
    wide.save(p("wide.png"))
    grid = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "make_heif_grid.py")
    run("/usr/bin/python3", grid, p("wide.png"), p("grid.heic"), "64", "--split", "--", "-q", "90")
    run("/usr/bin/python3", grid, p("wide.png"), p("grid.avif"), "64", "--avif", "--", "-q", "90")
    # Turned a quarter counter-clockwise, then mirrored top to bottom.
    run("/usr/bin/python3", grid, p("wide.png"), p("grid_turned.heic"), "64", "--irot=1",
        "--imir=0", "--", "-q", "90")
    for n in ("rgb.heic", "alpha.heic", "rgb.avif", "grid.heic", "grid.avif", "grid_turned.heic"):
        run("heif-convert", p(n), p(n + ".ref.png"))
    # Single pictures (not grids: heif-enc codes odd sizes and small heights as grids) of
    # each chroma layout, range and matrix the reader converts itself, noisy so that many
    # sample values meet the rounding; the description in the HEVC stream (x265) or in an
    # nclx box (AV1).
    sw, sh = 96, 72
    noise = Image.merge("RGB", (Image.effect_noise((sw, sh), 90),
                                Image.linear_gradient("L").resize((sw, sh)),
                                Image.radial_gradient("L").resize((sw, sh))))
    noise.save(p("single.png"))
    png16(p("single16.png"), sw, sh, lambda x, y, c: (x * 997 + y * 1361 + c * 21011) * 37 & 0xFFFF)
    singles = {
        "single420.heic": ["single.png"],
        "single422.heic": ["-p", "chroma=422", "single.png"],
        "single444.heic": ["-p", "chroma=444", "single.png"],
        "single709limited.heic": ["-p", "x265:colormatrix=bt709", "-p", "x265:range=limited",
                                  "single.png"],
        "single2020limited444.heic": ["-p", "chroma=444", "-p", "x265:colormatrix=bt2020nc",
                                      "-p", "x265:range=limited", "single.png"],
        "single240m.heic": ["-p", "x265:colormatrix=smpte240m", "single.png"],
        "single10limited.heic": ["-b", "10", "-p", "x265:colormatrix=bt709", "-p",
                                 "x265:range=limited", "single16.png"],
        "single420.avif": ["-A", "single.png"],
        "single444limited.avif": ["-A", "-p", "chroma=444", "--full_range_flag=0", "single.png"],
    }
    for n, args in singles.items():
        run("heif-enc", "-q", "70", *[p(a) if a.endswith(".png") else a for a in args], "-o", p(n))
    # A quarter turn counter-clockwise.
    if os.path.exists(p("single420.heic")):
        with_irot(p("single420.heic"), p("single_turned.heic"), 1)
    for n in list(singles) + ["single_turned.heic"]:
        run("heif-convert", p(n), p(n + ".ref.png"))
    # Pillow reads 16-bit RGB as 8 bits; the reader's netpbm decode keeps all 16.
    run("convert", p("single10limited.heic.ref.png"), "-depth", "16",
        p("single10limited.heic.ref.ppm"))

    # JPEG 2000.
    run("opj_compress", "-n", "3", "-i", p("base.ppm"), "-o", p("rgb.jp2"))
    run("opj_compress", "-n", "3", "-i", p("base.ppm"), "-o", p("rgb.j2k"))
    run("opj_compress", "-n", "3", "-i", p("base.pgm"), "-o", p("gray.jp2"))
    run("opj_compress", "-n", "3", "-i", p("base_rgba.png"), "-o", p("rgba.jp2"))
    run("opj_compress", "-n", "3", "-i", p("base.ppm"), "-t", "16,16", "-o", p("tiled.j2k"))
    ppm16(p("rgb16.ppm"))
    run("opj_compress", "-n", "3", "-i", p("rgb16.ppm"), "-o", p("rgb16.jp2"))
    run("opj_compress", "-n", "3", "-i", p("base.ppm"), "-r", "20", "-o", p("lossy.jp2"))
    run("opj_decompress", "-quiet", "-i", p("lossy.jp2"), "-o", p("lossy.jp2.ref.png"))

    # Flat pictures of 16.8 megapixels in a few hundred bytes: real files far denser than
    # any pixels-per-byte rule could admit.
    Image.new("L", (4200, 4000), 90).save(p("flat_gray.png"))
    Image.new("RGB", (4200, 4000), (90, 100, 110)).save(p("flat_rgb.png"))
    run("opj_compress", "-i", p("flat_gray.png"), "-o", p("flat17mp.j2k"))
    run("heif-enc", "-q", "50", "-A", p("flat_rgb.png"), "-o", p("flat17mp.avif"))


if __name__ == "__main__":
    main()

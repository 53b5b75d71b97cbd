"""Reads the tool's outputs back and prints, one fact a line, the texts each
embeds and what real readers make of the file, for the C++ tests to judge:

  file <n>                                 the n-th FILE (from 0), whose facts follow
  text <utf8|invalid> <bytes> <controls>   each embedded text: decoded by
                                           Python's strict UTF-8 codec, its
                                           length in bytes, how many control
                                           characters or line breaks it holds
  meshio points <n> triangles <m>          OBJ, PLY, STL
  vtk points <n> polys <m>                 OBJ, PLY, STL
  json ok                                  .json, .gltf, the JSON chunk of a .glb
                                           (strict: invalid UTF-8 fails)
  error <reader> <message>                 a reader that refused the file

The embedded texts are an OBJ's comment lines, a PLY's comment lines, an
STL's header up to its first zero byte, every string of a JSON document,
an HTML page's title and the CRS it shows.

Usage: /usr/bin/python3 read_embedded_texts.py FILE...
"""
import json
import re
import struct
import sys
import unicodedata

import meshio
import vtk


def text_fact(raw):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return "text invalid %d -1" % len(raw)
    # Controls (Cc) and the line and paragraph separators (Zl, Zp): what
    # ends or garbles a line in some reader.
    controls = sum(1 for c in text if unicodedata.category(c) in ("Cc", "Zl", "Zp"))
    return "text utf8 %d %d" % (len(raw), controls)


def json_strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from json_strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from json_strings(v)


def json_facts(raw):
    try:
        doc = json.loads(raw)  # bytes: decoded strictly as UTF-8
    except (UnicodeDecodeError, ValueError) as e:
        return ["error json %s" % str(e).replace("\n", " ")[:200]]
    return ["json ok"] + [text_fact(s.encode("utf-8")) for s in json_strings(doc)]


def header_texts(data, path):
    if path.endswith(".obj"):
        return [line[1:] for line in data.split(b"\n") if line.startswith(b"#")]
    if path.endswith(".ply"):
        head = data[: data.index(b"end_header\n")]
        return [line[8:] for line in head.split(b"\n") if line.startswith(b"comment ")]
    if path.endswith(".stl"):
        return [data[:80].split(b"\0")[0]]
    if path.endswith(".html"):
        found = re.findall(rb"<title>(.*?)</title>", data, re.S)
        found += re.findall(rb'<dd id="crs" class="crs">(.*?)</dd>', data, re.S)
        return found
    return []


def mesh_facts(path):
    out = []
    try:
        mesh = meshio.read(path)
        count = sum(len(c.data) for c in mesh.cells if c.type == "triangle")
        out.append("meshio points %d triangles %d" % (len(mesh.points), count))
    except Exception as e:  # a reader's refusal is a fact to report
        out.append("error meshio %s" % str(e).replace("\n", " ")[:200])
    readers = {".obj": vtk.vtkOBJReader, ".ply": vtk.vtkPLYReader, ".stl": vtk.vtkSTLReader}
    reader = readers[path[-4:]]()
    reader.SetFileName(path)
    reader.Update()
    data = reader.GetOutput()
    out.append("vtk points %d polys %d" % (data.GetNumberOfPoints(), data.GetNumberOfPolys()))
    return out


def facts(n, path):
    with open(path, "rb") as f:
        data = f.read()
    out = ["file %d" % n]
    if path.endswith(".glb"):
        length = struct.unpack_from("<I", data, 12)[0]
        out += json_facts(data[20 : 20 + length])
    elif path.endswith(".json") or path.endswith(".gltf"):
        out += json_facts(data)
    else:
        out += [text_fact(t) for t in header_texts(data, path)]
    if path[-4:] in (".obj", ".ply", ".stl"):
        out += mesh_facts(path)
    return out


if __name__ == "__main__":
    vtk.vtkObject.GlobalWarningDisplayOff()
    lines = []
    for n, p in enumerate(sys.argv[1:]):
        lines += facts(n, p)
    sys.stdout.write("\n".join(lines) + "\n")

"""Reads a PLY or STL file with meshio and with VTK and prints what each
found, one fact a line, for the C++ tests to judge:

  meshio points <n> triangles <m> point_data <names...>
  meshio v <x> <y> <z>          every point as meshio read it (PLY only)
  meshio f <a> <b> <c>          every triangle (PLY only)
  meshio n <x> <y> <z>          normals, when the file has them (PLY only)
  vtk points <n> polys <m> normals <0|1>

Usage: python3 mesh_check.py FILE
"""
import sys

import meshio
import vtk


def main(path):
    out = []
    mesh = meshio.read(path)
    triangles = [c.data for c in mesh.cells if c.type == "triangle"]
    count = sum(len(t) for t in triangles)
    out.append("meshio points %d triangles %d point_data %s"
               % (len(mesh.points), count, " ".join(sorted(mesh.point_data))))
    if path.endswith(".ply"):
        for p in mesh.points:
            out.append("meshio v %r %r %r" % (float(p[0]), float(p[1]), float(p[2])))
        for t in triangles:
            for f in t:
                out.append("meshio f %d %d %d" % (f[0], f[1], f[2]))
        if "nx" in mesh.point_data:
            for n in zip(mesh.point_data["nx"], mesh.point_data["ny"], mesh.point_data["nz"]):
                out.append("meshio n %r %r %r" % tuple(float(c) for c in n))

    reader = vtk.vtkPLYReader() if path.endswith(".ply") else vtk.vtkSTLReader()
    reader.SetFileName(path)
    reader.Update()
    data = reader.GetOutput()
    normals = data.GetPointData().GetNormals() is not None
    out.append("vtk points %d polys %d normals %d"
               % (data.GetNumberOfPoints(), data.GetNumberOfPolys(), int(normals)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])

"""The walk-through of docs/python.md: a grid of heights, its mesh, and a
picture of the mesh's triangles coloured by height.

    python3 docs/python_example.py [mesh.png]
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import optiland


def main(png):
    # Heights in metres: two hills and a valley, 257 x 257 cells.
    rows, cols = np.mgrid[0:257, 0:257]
    heights = (
        400 * np.exp(-((cols - 80) ** 2 + (rows - 90) ** 2) / 2500.0)
        + 250 * np.exp(-((cols - 190) ** 2 + (rows - 170) ** 2) / 1800.0)
        - 60 * np.exp(-((cols - 150) ** 2) / 300.0)
        + 2 * np.sin(cols / 5.0) * np.cos(rows / 7.0)
    ).astype(np.float32)

    mesh = optiland.mesh(heights, tolerance=5.0)
    print(mesh)

    x, y, z = mesh.vertices.T
    fig, ax = plt.subplots(figsize=(6, 6), dpi=100)
    picture = ax.tripcolor(x, y, mesh.triangles, z, shading="gouraud", cmap="terrain")
    ax.triplot(x, y, mesh.triangles, color="black", linewidth=0.2)
    ax.set_aspect("equal")
    ax.invert_yaxis()  # row 0 at the top, as the grid is stored
    ax.set_title(f"{mesh.points} points, {len(mesh.triangles)} triangles, largest error {mesh.largest_error:.2f} m")
    fig.colorbar(picture, ax=ax, shrink=0.8, label="height (m)")
    fig.savefig(png, bbox_inches="tight")
    return mesh


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "mesh.png")

// Reads a .glb or .gltf the way two independent readers do and prints what
// they found, one fact a line, for the C++ tests to judge:
//
//   validator <errors> <warnings> <infos> <hints>   the Khronos glTF validator
//   message <severity> <code> <pointer> <text>      each of its findings
//   extras <json>                                   asset.extras
//   extensions <name> ...                           extensionsUsed
//   meshes <count>                                  three.js meshes in the scene
//   attribute <name> <array type> <normalized>      of the mesh's geometry
//   index <array type>                              of its indices
//   texture <none|same|different>                   the base colour image against IMAGE
//   v <x> <y> <z>                                   positions in the scene (node transform applied)
//   n <x> <y> <z>                                   normals in the scene
//   t <u> <v>                                       texture coordinates
//   f <a> <b> <c>                                   triangles
//
// Usage: node gltf_check.mjs FILE [IMAGE]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import validator from 'gltf-validator';
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { MeshoptDecoder } from 'three/examples/jsm/libs/meshopt_decoder.module.js';

// node has no ProgressEvent, which three.js's file loader reports with.
globalThis.ProgressEvent ??= class ProgressEvent extends Event {
    constructor(type, init = {}) {
        super(type);
        Object.assign(this, init);
    }
};

const [file, imagePath] = process.argv.slice(2);
const dir = path.dirname(file);
const bytes = readFileSync(file);
const out = [];

const report = await validator.validateBytes(new Uint8Array(bytes), {
    uri: path.basename(file),
    maxIssues: 1000,
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
        try {
            resolve(new Uint8Array(readFileSync(path.join(dir, decodeURIComponent(uri)))));
        } catch (e) {
            reject(e.toString());
        }
    }),
});
const issues = report.issues;
out.push(`validator ${issues.numErrors} ${issues.numWarnings} ${issues.numInfos} ${issues.numHints}`);
const severities = ['error', 'warning', 'info', 'hint'];
for (const m of issues.messages) out.push(`message ${severities[m.severity]} ${m.code} ${m.pointer ?? '-'} ${m.message}`);

// three.js: external buffers come from the files beside this one (node's
// fetch reads no file: URLs, so they are handed over as data: URLs).
const manager = new THREE.LoadingManager();
manager.setURLModifier((url) => {
    if (url.startsWith('data:')) return url;
    const local = readFileSync(path.join(dir, decodeURIComponent(url)));
    return 'data:application/octet-stream;base64,' + local.toString('base64');
});
const loader = new GLTFLoader(manager);
await MeshoptDecoder.ready;
loader.setMeshoptDecoder(MeshoptDecoder);
// Images have no decoder without a browser: the texture keeps the embedded
// file's bytes, which are compared with the draped image.
loader.register((parser) => ({
    name: 'bytes_as_texture',
    loadTexture(index) {
        const source = parser.json.images[parser.json.textures[index].source];
        if (source.bufferView === undefined) return null;
        return parser.getDependency('bufferView', source.bufferView).then((view) => {
            const texture = new THREE.Texture();
            texture.userData.bytes = new Uint8Array(view);
            texture.userData.mimeType = source.mimeType;
            return texture;
        });
    },
}));

const data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
const gltf = await new Promise((resolve, reject) => loader.parse(data, '', resolve, reject));
out.push(`extras ${JSON.stringify(gltf.asset.extras ?? null)}`);
out.push(`extensions ${(gltf.parser.json.extensionsUsed ?? []).join(' ')}`);

const meshes = [];
gltf.scene.traverse((o) => { if (o.isMesh) meshes.push(o); });
out.push(`meshes ${meshes.length}`);
if (meshes.length === 1) {
    const mesh = meshes[0];
    mesh.updateWorldMatrix(true, false);
    const geometry = mesh.geometry;
    for (const [name, a] of Object.entries(geometry.attributes))
        out.push(`attribute ${name} ${a.array.constructor.name} ${a.normalized}`);
    const map = mesh.material.map;
    if (!map) {
        out.push('texture none');
    } else {
        const expected = imagePath ? new Uint8Array(readFileSync(imagePath)) : new Uint8Array();
        const got = map.userData.bytes;
        const same = got.length === expected.length && got.every((b, i) => b === expected[i]);
        out.push(`texture ${same ? 'same' : 'different'}`);
    }
    const v = new THREE.Vector3();
    const position = geometry.attributes.position;
    for (let i = 0; i < position.count; ++i) {
        v.fromBufferAttribute(position, i).applyMatrix4(mesh.matrixWorld);
        out.push(`v ${v.x} ${v.y} ${v.z}`);
    }
    if (geometry.attributes.normal) {
        const normalMatrix = new THREE.Matrix3().getNormalMatrix(mesh.matrixWorld);
        for (let i = 0; i < position.count; ++i) {
            v.fromBufferAttribute(geometry.attributes.normal, i).applyNormalMatrix(normalMatrix);
            out.push(`n ${v.x} ${v.y} ${v.z}`);
        }
    }
    if (geometry.attributes.uv) {
        const uv = geometry.attributes.uv;
        for (let i = 0; i < uv.count; ++i) out.push(`t ${uv.getX(i)} ${uv.getY(i)}`);
    }
    const index = geometry.index;
    out.push(`index ${index.array.constructor.name}`);
    for (let i = 0; i + 2 < index.count; i += 3) out.push(`f ${index.getX(i)} ${index.getX(i + 1)} ${index.getX(i + 2)}`);
}
process.stdout.write(out.join('\n') + '\n');

// The viewer of the HTML preview, a module the page runs once it is parsed.
//
// The page carries the mesh as base64 in data blocks: #mesh-positions holds
// 32-bit floats x, y, z per vertex relative to the centre of the mesh's box
// in three.js's axes (x east, y up, z south), #mesh-indices 16- or 32-bit
// indices, three per triangle, counter-clockwise seen from above, both
// little-endian as every browser's typed arrays are; #mesh-info says how
// many of each there are. The mesh is shown in true proportions, each
// triangle shaded flat (the surface the mesh is, facets and all), lit from
// the north-west and above as hill shading is, seen from the south with the
// whole box in view.
//
// The root element's data-state is "loading", then "ready" after the first
// picture or "error" (the message shown in #message); data-frames counts the
// pictures drawn.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

const root = document.documentElement;

function decoded(id) {
    const text = atob(document.getElementById(id).textContent.trim());
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
}

function show() {
    const info = JSON.parse(document.getElementById('mesh-info').textContent);
    const positions = new Float32Array(decoded('mesh-positions'));
    const indexBytes = decoded('mesh-indices');
    const indices = info.indexBytes === 2 ? new Uint16Array(indexBytes) : new Uint32Array(indexBytes);
    if (positions.length !== 3 * info.vertices || indices.length !== 3 * info.triangles)
        throw new Error('the mesh in this file is damaged');

    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setIndex(new THREE.BufferAttribute(indices, 1));
    geometry.computeBoundingBox();
    const box = geometry.boundingBox;
    const centre = box.getCenter(new THREE.Vector3());
    const size = box.getSize(new THREE.Vector3()).length() || 1; // a mesh of one point has no size

    const renderer = new THREE.WebGLRenderer({ antialias: true });
    renderer.setPixelRatio(window.devicePixelRatio);
    renderer.setSize(window.innerWidth, window.innerHeight);
    document.getElementById('view').append(renderer.domElement);

    const scene = new THREE.Scene();
    scene.background = new THREE.Color(getComputedStyle(document.body).backgroundColor);
    // The lines of the wireframe lie on the faces: the faces are pushed back
    // a little in depth so that the lines win. The underside (seen from
    // below, or through a hole) is a plain darker colour, pushed back further:
    // where the far slope of a ridge meets its near slope, the near one wins
    // every pixel of the seam.
    const surface = new THREE.MeshLambertMaterial({
        color: 0xc8b48c, flatShading: true, polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1,
    });
    const underside = new THREE.MeshBasicMaterial({
        color: 0x5c564c, side: THREE.BackSide, polygonOffset: true, polygonOffsetFactor: 4, polygonOffsetUnits: 4,
    });
    const terrain = new THREE.Group();
    terrain.add(new THREE.Mesh(geometry, surface), new THREE.Mesh(geometry, underside));
    scene.add(terrain);

    // Sun from the north-west (azimuth 315 degrees) at 45 degrees above the
    // horizon; the sky's light fills the slopes that face away from it.
    const sun = new THREE.DirectionalLight(0xffffff, 2.6);
    sun.position.set(-0.5, Math.SQRT1_2, -0.5).multiplyScalar(size).add(centre);
    sun.target.position.copy(centre);
    scene.add(sun, sun.target);
    scene.add(new THREE.HemisphereLight(0xe8eef5, 0x4a4038, 0.9));

    const camera = new THREE.PerspectiveCamera(40, window.innerWidth / window.innerHeight, size / 2000, size * 20);
    const controls = new OrbitControls(camera, renderer.domElement);
    controls.minDistance = size / 200;
    controls.maxDistance = size * 8;

    // From the south, 50 degrees above the horizon, as close as keeps every
    // corner of the mesh's box inside the picture.
    function fit() {
        const elevation = THREE.MathUtils.degToRad(50);
        const back = new THREE.Vector3(0, Math.sin(elevation), Math.cos(elevation)); // from the centre to the camera
        const up = new THREE.Vector3(0, Math.cos(elevation), -Math.sin(elevation));
        const right = new THREE.Vector3(1, 0, 0);
        const tanV = Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2), tanH = tanV * camera.aspect;
        let distance = size / 2;
        const corner = new THREE.Vector3();
        for (let k = 0; k < 8; ++k) {
            corner.set(k & 1 ? box.max.x : box.min.x, k & 2 ? box.max.y : box.min.y, k & 4 ? box.max.z : box.min.z)
                .sub(centre);
            // The corner is in view when its offsets across and up are within
            // the half-angles at its depth (distance less its offset back).
            const depth = corner.dot(back);
            distance = Math.max(distance, Math.abs(corner.dot(right)) / tanH + depth,
                                Math.abs(corner.dot(up)) / tanV + depth);
        }
        camera.position.copy(back).multiplyScalar(distance * 1.04).add(centre);
        controls.target.copy(centre);
        controls.update();
    }

    let frames = 0;
    function render() {
        renderer.render(scene, camera);
        root.dataset.frames = String(++frames);
    }

    let wireframe = null;
    const wireButton = document.getElementById('wireframe');
    function setWireframe(on) {
        if (on && !wireframe) {
            // Half-transparent, so that where the triangles are smaller than
            // the pixels the surface still shows through.
            wireframe = new THREE.LineSegments(new THREE.WireframeGeometry(geometry),
                                               new THREE.LineBasicMaterial({ color: 0x2a2620, transparent: true, opacity: 0.5 }));
            terrain.add(wireframe);
        }
        if (wireframe) wireframe.visible = on;
        wireButton.setAttribute('aria-pressed', String(on));
        render();
    }
    wireButton.addEventListener('click', () => setWireframe(wireButton.getAttribute('aria-pressed') !== 'true'));
    window.addEventListener('keydown', (event) => {
        if (event.ctrlKey || event.metaKey || event.altKey || event.target.closest('select, input')) return;
        if (event.key === 'w' || event.key === 'W') setWireframe(wireButton.getAttribute('aria-pressed') !== 'true');
    });

    const exaggeration = document.getElementById('exaggeration');
    exaggeration.addEventListener('change', () => {
        terrain.scale.y = Number(exaggeration.value);
        render();
    });

    window.addEventListener('resize', () => {
        camera.aspect = window.innerWidth / window.innerHeight;
        camera.updateProjectionMatrix();
        renderer.setSize(window.innerWidth, window.innerHeight);
        render();
    });
    controls.addEventListener('change', render);

    fit();
    render();
    root.dataset.state = 'ready';
}

try {
    show();
} catch (error) {
    const message = document.getElementById('message');
    message.textContent = 'The preview cannot be shown: ' + error.message;
    message.hidden = false;
    root.dataset.state = 'error';
}

// Serves a pyramid of quantized-mesh tiles on the loopback interface
// (terrain_server.mjs), opens its viewer page (terrain_view.html, CesiumJS)
// in headless Chromium, waits until the globe has loaded the tiles it
// wants, takes a screenshot and prints what it saw, one fact a line:
//
//   state <ready|error|loading> the page's data-state when done (loading: timed out)
//   requested <n>               tiles the terrain provider was asked for (and sent a request)
//   received <n>                of these, tiles whose data arrived and was parsed
//   accepted <n>                of these, tiles whose mesh was created (by the viewer,
//                               or by the page for a tile the viewer no longer needed)
//   cancelled <n>               requests the viewer withdrew (no longer needed)
//   served <n>                  .terrain files the server sent
//   frames <n>                  frames drawn
//   error <text>                an error the page reported (provider's error event,
//                               failed tile or mesh, render error)
//   console <type> <text>       each console message
//   pageerror <text>            each uncaught error
//   requestfailed <url> <why>   each request that failed
//   notfound <path>             each request the server answered 404
//   outside <url>               each request to anywhere but the server
//   shot <file>                 the screenshot (PNG)
//
// Exit status 0 when the page was ready, at least one tile was accepted,
// every tile requested and not withdrawn was received and accepted, and nothing went
// wrong (no error, console error, failed, missing or outside request);
// 3 otherwise (the facts are still printed); 1 when the browser could not
// be driven.
//
// Usage: node terrain_view_check.mjs CHROMIUM_PROGRAM PYRAMID_DIR|URL SHOT.png [EXAGGERATION [QUERY]]
// (URL: a tile server's address, ending in '/', whose layer.json and tiles
// the page loads across origins; every answer it gives of 400 or more is a
// problem, reported as notfound with its status)
// (QUERY: more of the page's query, e.g. "view=globe&lighting=0"; with
// provider=ellipsoid no tile is asked for, and none accepted is no problem)
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serveTerrain } from './terrain_server.mjs';

const [program, pyramid, shotFile, exaggeration = '1', query = ''] = process.argv.slice(2);
const ellipsoid = new URLSearchParams(query).get('provider') === 'ellipsoid';
if (!shotFile) {
    console.error('usage: node terrain_view_check.mjs CHROMIUM_PROGRAM PYRAMID_DIR SHOT.png [EXAGGERATION]');
    process.exit(1);
}
const tileServer = /^https?:\/\//.test(pyramid) ? pyramid : null;
if (!tileServer && !fs.existsSync(path.join(pyramid, 'layer.json'))) {
    console.error(`no layer.json in ${pyramid}`);
    process.exit(1);
}
const say = (line) => console.log(line.replace(/\s+/g, ' ').slice(0, 400));
let problems = 0;
let served = 0;
const { server, url } = await serveTerrain(tileServer ? '.' : pyramid, {
    onRequest: (pathname, status) => {
        if (status === 404) {
            ++problems;
            say(`notfound ${pathname}`);
        } else if (pathname.endsWith('.terrain')) {
            ++served;
        }
    },
});

let browser;
try {
    browser = await puppeteer.launch({
        executablePath: program,
        headless: true,
        protocolTimeout: 180000,
        args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist',
               ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    });
    const page = await browser.newPage();
    page.on('console', (m) => {
        if (m.type() === 'error') ++problems;
        say(`console ${m.type()} ${m.text()}`);
    });
    page.on('pageerror', (e) => {
        ++problems;
        say(`pageerror ${e.message ?? e}`);
    });
    page.on('requestfailed', (r) => {
        // A tile request that the viewer withdrew is not a failure.
        if (r.failure()?.errorText === 'net::ERR_ABORTED' && r.url().includes('.terrain')) return;
        ++problems;
        say(`requestfailed ${r.url()} ${r.failure()?.errorText ?? ''}`);
    });
    page.on('response', (r) => {
        if (!tileServer || !r.url().startsWith(tileServer)) return;
        if (r.status() >= 400) {
            ++problems;
            say(`notfound ${r.url().slice(tileServer.length - 1)} ${r.status()}`);
        } else if (r.url().includes('.terrain')) {
            ++served;
        }
    });
    page.on('request', (r) => {
        const target = r.url();
        if ((tileServer && target.startsWith(tileServer)) || target.startsWith(url) || target.startsWith('data:') || target.startsWith('blob:')) return;
        ++problems;
        say(`outside ${target}`);
    });
    await page.setViewport({ width: 900, height: 650 });
    const from = tileServer ? `&tiles=${encodeURIComponent(tileServer)}` : '';
    await page.goto(`${url}?exaggeration=${encodeURIComponent(exaggeration)}${from}${query ? '&' + query : ''}`,
                    { waitUntil: 'load', timeout: 120000 });
    await page.waitForFunction(() => document.documentElement.dataset.state !== 'loading', { timeout: 150000 })
        .catch(() => {});
    const facts = await page.evaluate(() => ({
        state: document.documentElement.dataset.state,
        requested: window.pageFacts?.requested.size ?? 0,
        received: window.pageFacts?.received.size ?? 0,
        accepted: window.pageFacts?.accepted.size ?? 0,
        cancelled: window.pageFacts?.cancelled.size ?? 0,
        frames: window.pageFacts?.frames ?? 0,
        errors: window.pageFacts?.errors ?? [],
        unaccepted: [...(window.pageFacts?.requested ?? [])].filter(
            (k) => !window.pageFacts.accepted.has(k) && !window.pageFacts.cancelled.has(k)),
    }));
    say(`state ${facts.state}`);
    say(`requested ${facts.requested}`);
    say(`received ${facts.received}`);
    say(`accepted ${facts.accepted}`);
    say(`cancelled ${facts.cancelled}`);
    say(`served ${served}`);
    say(`frames ${facts.frames}`);
    for (const e of facts.errors) say(`error ${e}`);
    for (const k of facts.unaccepted) say(`error tile ${k} requested, never accepted`);
    if (facts.state !== 'ready' || (facts.accepted === 0 && !ellipsoid) || facts.errors.length || facts.unaccepted.length)
        ++problems;
    // Two more frames, so that the last picture is on the screen.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: shotFile });
    say(`shot ${shotFile}`);
} catch (e) {
    say(`failure ${e.message ?? e}`);
    await browser?.close();
    server.close();
    process.exit(1);
}
await browser.close();
server.close();
process.exit(problems ? 3 : 0);

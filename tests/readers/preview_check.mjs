// Opens an HTML preview from the disk (file://) in a headless browser, works
// its controls, takes screenshots and prints what it saw, one fact a line,
// for the C++ tests to judge:
//
//   state <loading|ready|error> [message]      the page's data-state once settled
//   console <type> <text>                      each console message
//   pageerror <text>                           each uncaught error
//   requestfailed <url> <reason>               each request that failed
//   request <url>                              each request other than the page, data: and blob: URLs
//   background <r> <g> <b>                     the body's background colour
//   panel <x> <y> <width> <height>             where the figures lie over the view (CSS pixels)
//   text <line>                                the lines of the figures' panel
//   shot <name> <file>                         a screenshot (PNG): shaded, wireframe (after the W key),
//                                              shaded-again (after the button), exaggerated (heights x 5),
//                                              turned (after a drag across the view)
//
// Exit status 0 when the page was ready with no error, console error or
// failed or outside request; 3 when it was not (the facts are still printed);
// 1 when the browser could not be driven.
//
// Usage: node preview_check.mjs chromium|firefox BROWSER_PROGRAM FILE.html SHOT_PREFIX
//
// Chromium draws WebGL with SwiftShader; it needs --no-sandbox when run as
// root. Firefox draws it with Mesa's software renderer through EGL with no
// display (MOZ_WEBGL_FORCE_EGL, EGL_PLATFORM=surfaceless, webgl.force-enabled).
// Neither is given --allow-file-access-from-files: the page must need no
// other file.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const [kind, program, file, prefix] = process.argv.slice(2);
if (!prefix || !['chromium', 'firefox'].includes(kind)) {
    console.error('usage: node preview_check.mjs chromium|firefox BROWSER_PROGRAM FILE.html SHOT_PREFIX');
    process.exit(1);
}
const pageUrl = pathToFileURL(path.resolve(file)).href;
let problems = 0;
const say = (line) => console.log(line.replace(/\s+/g, ' '));

const launch = kind === 'chromium'
    ? {
        executablePath: program,
        headless: true,
        args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader',
               ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    }
    : {
        browser: 'firefox',
        executablePath: program,
        headless: true,
        extraPrefsFirefox: { 'webgl.force-enabled': true },
        env: { ...process.env, MOZ_WEBGL_FORCE_EGL: '1', EGL_PLATFORM: 'surfaceless' },
    };

let browser;
try {
    browser = await puppeteer.launch({ ...launch, protocolTimeout: 120000 });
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
        ++problems;
        say(`requestfailed ${r.url().slice(0, 200)} ${r.failure()?.errorText ?? ''}`);
    });
    page.on('request', (r) => {
        const url = r.url();
        if (url === pageUrl || url.startsWith('data:') || url.startsWith('blob:')) return;
        ++problems;
        say(`request ${url.slice(0, 200)}`);
    });
    await page.setViewport({ width: 900, height: 650 });
    await page.goto(pageUrl, { waitUntil: 'load', timeout: 120000 });
    await page.waitForFunction(() => document.documentElement.dataset.state !== 'loading', { timeout: 120000 });
    const state = await page.evaluate(() => document.documentElement.dataset.state);
    const message = await page.evaluate(() => document.getElementById('message')?.textContent ?? '');
    say(`state ${state} ${message}`);
    if (state !== 'ready') ++problems;

    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    say(`background ${(background.match(/\d+/g) ?? []).slice(0, 3).join(' ')}`);
    const panel = await page.evaluate(() => {
        const r = document.getElementById('panel').getBoundingClientRect();
        return [r.x, r.y, r.width, r.height].map(Math.round).join(' ');
    });
    say(`panel ${panel}`);
    const text = await page.evaluate(() => document.getElementById('panel').innerText);
    for (const line of text.split('\n')) if (line.trim()) say(`text ${line}`);

    // Each action draws one more picture; the shot waits for it, and for two
    // more animation frames, by which the browser has put it on the screen.
    const frames = () => page.evaluate(() => Number(document.documentElement.dataset.frames));
    const shot = async (name, action) => {
        if (action) {
            const before = await frames();
            await action();
            await page.waitForFunction((n) => Number(document.documentElement.dataset.frames) > n,
                                       { timeout: 30000 }, before);
        }
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        const out = `${prefix}-${name}.png`;
        await page.screenshot({ path: out });
        say(`shot ${name} ${out}`);
    };
    if (state === 'ready') {
        await shot('shaded');
        await shot('wireframe', () => page.keyboard.press('w'));
        await shot('shaded-again', () => page.click('#wireframe'));
        await shot('exaggerated', () => page.select('#exaggeration', '5'));
        await page.select('#exaggeration', '1');
        await shot('turned', async () => {
            await page.mouse.move(600, 450);
            await page.mouse.down();
            await page.mouse.move(700, 420, { steps: 5 });
            await page.mouse.up();
        });
    }
} catch (e) {
    say(`failure ${e.message ?? e}`);
    await browser?.close();
    process.exit(1);
}
await browser.close();
process.exit(problems ? 3 : 0);

// The entry page while the model server is installed but not running, in a
// real browser: headless Debian Chromium on the page of a real `kyv` that
// finds a fake `ollama` first on its PATH. The step that says to press Start
// has the button; pressing it has Kyv start the server and wait for its
// answer, the button waiting meanwhile, and the page then checks again, so
// Send goes once Kyv can think. A start that fails says why and what to do.
//
// Kyv runs alone with its processes (startKyvAlone): a model server another
// test runs on this machine would otherwise make it report one running.
//
// Run by ctest: node start_runtime.test.mjs <path of kyv> <folder of the fake executables>
// Screenshots: <build>/tests/browser-artifacts/desktop-start-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  artifactsFolder,
  checkScreens,
  closedPort,
  invokeKyv,
  launchBrowser,
  startKyvAlone,
  tempFolder,
  WAIT_NOT_READY,
  watchedPage,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);
const artifacts = artifactsFolder(fakeBinDir);

// What the page must show whole, on a phone's screen as on a desktop's.
const SHOWN = ['#readiness-step-button', '#readiness-state', '#step-progress', '#say-wait', '#say-send'];

// The reply of the page's next call of `command`.
const nextReply = (page, command) =>
  page
    .waitForResponse((r) => r.url().endsWith(`/invoke/${command}`), { timeout: 90000 })
    .then((r) => r.json());

// Runs `body({page, problems, bin})` on a fresh Kyv set to a loopback port
// nothing listens on, whose PATH finds first the `ollama` that
// `makeOllama(bin, port)` put into the folder `bin`, with a browser on a
// phone's screen showing its page at NOT_RUNNING; tears all down.
async function withServerNotRunning(makeOllama, body) {
  const home = tempFolder('kyv-browser-');
  const bin = tempFolder('kyv-ollama-');
  const profile = tempFolder('kyv-chromium-');
  const port = await closedPort();
  makeOllama(bin.path, port);
  const kyv = startKyvAlone(kyvBinary, home.path, { PATH: `${bin.path}:${process.env.PATH}` });
  let browser;
  try {
    const pageUrl = await kyv.pageUrl;
    const endpoint = `http://127.0.0.1:${port}`;
    await invokeKyv(pageUrl, 'settings_set', { key: 'runtime.endpoint', value: endpoint });
    browser = await launchBrowser(profile.path, { viewport: { width: 390, height: 844 } });
    const problems = [];
    const page = await watchedPage(browser, problems);
    await page.goto(pageUrl);
    await page.locator('#readiness[data-state="NOT_RUNNING"]').waitFor({ timeout: 60000 });
    assert.equal(
      await page.locator('#readiness-state').textContent(),
      `Model server (${endpoint}): installed, not running. ` +
        `Ollama is installed on this machine (${path.join(bin.path, 'ollama')}) but nothing ` +
        'answered, so it is almost certainly installed but not running. Kyv can start it for you.',
    );
    await body({ page, problems, bin: bin.path });
  } finally {
    if (browser) await browser.close();
    kyv.stop();
    const { code, signal } = await kyv.exited();
    home.remove();
    bin.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
}

// The step that names Start has the button, ready to be pressed; Send waits.
async function startOffered(page, name) {
  const step = page.locator('#readiness-steps li').first();
  assert.match(
    await step.textContent(),
    /^Press Start Ollama\. Kyv starts it and then waits until it answers\.Start Ollama$/,
  );
  const start = step.locator('button:enabled');
  await start.waitFor({ timeout: 60000 });
  assert.equal(await start.getAttribute('id'), 'readiness-step-button');
  assert.equal(await page.locator('#say-send').isDisabled(), true);
  assert.equal(await page.locator('#say-wait').textContent(), WAIT_NOT_READY);
  await checkScreens(
    page,
    artifacts,
    name,
    SHOWN.filter((s) => s !== '#step-progress'),
  );
  return page.locator('#readiness-step-button');
}

// The outcome line: its words, and the technical line beneath them.
async function outcomeLine(page) {
  const line = page.locator('#step-progress');
  return {
    words: await line.evaluate((p) => p.firstChild.textContent),
    command: (await line.locator('code').allTextContents()).join(),
    technical: await line.locator('.technical').textContent(),
  };
}

test('Start has Kyv start the installed model server and wait until it answers, and then Send goes', async () => {
  const answer = 'answer';
  await withServerNotRunning(
    (bin, port) => {
      symlinkSync(path.resolve(fakeBinDir, 'ollama'), path.join(bin, 'ollama'));
      // It answers once the test writes that file.
      writeFileSync(path.join(bin, 'ollama.conf'), `port=${port}\ninstalled=qwen3:14b\nwait_for=${answer}\n`);
    },
    async ({ page, problems, bin }) => {
      const start = await startOffered(page, 'desktop-start-offered');
      const reply = nextReply(page, 'setup_start_runtime');
      await start.click();

      // While Kyv waits for the server the button waits too, and the page
      // says what goes on.
      const progress = page.locator('#step-progress');
      await page
        .locator('#step-progress:visible', { hasText: /^Starting Ollama: Kyv waits until it answers…$/ })
        .waitFor({ timeout: 10000 });
      assert.equal(await start.isDisabled(), true);
      assert.equal(await page.locator('#say-send').isDisabled(), true);
      await checkScreens(page, artifacts, 'desktop-start-waiting', SHOWN);

      writeFileSync(path.join(bin, answer), '');
      const started = await reply;
      assert.deepEqual(
        [started.outcome.outcome, started.verified, started.stopsWithKyv, started.remedy],
        ['ANSWERING', true, false, null],
      );
      // The page asks again by itself, and Kyv can think.
      await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
      assert.equal(await page.locator('#health').getAttribute('data-state'), 'healthy');
      assert.equal(await page.locator('#readiness').isHidden(), true);
      assert.equal(await page.locator('#say-look').isDisabled(), false);
      assert.equal(await page.locator('#say-wait').isHidden(), true);
      assert.deepEqual(await outcomeLine(page), {
        words:
          'Ollama started and is answering. It keeps running after Kyv is closed — ' +
          'stop it from the Ollama icon by the clock.',
        command: '',
        technical: started.technical,
      });
      assert.match(started.technical, /^Started \S+\/ollama \(process \d+\)\. Asked the endpoint \d+ time/);
      assert.equal(await progress.isHidden(), true);
      assert.deepEqual(problems, []);
    },
  );
});

test('a start that fails says why and what to do, and Start can be pressed again', async () => {
  await withServerNotRunning(
    // A file by that name that is no program: the start fails at once.
    (bin) => writeFileSync(path.join(bin, 'ollama'), 'not a program\n', { mode: 0o644 }),
    async ({ page, problems }) => {
      const start = await startOffered(page, 'desktop-start-offered-again');
      const reply = nextReply(page, 'setup_start_runtime');
      const recheck = nextReply(page, 'setup_readiness');
      await start.click();

      const started = await reply;
      assert.equal(started.outcome.outcome, 'SPAWN_FAILED');
      assert.match(started.technical, /^The operating system refused to start it: /);
      // The page asked again: still not running, and Start is there again.
      assert.equal((await recheck).state.state, 'NOT_RUNNING');
      await page.locator('#readiness-step-button:enabled').waitFor({ timeout: 60000 });
      assert.deepEqual(await outcomeLine(page), {
        words:
          'Kyv could not start Ollama. Start it yourself. Opening the Ollama app does the same ' +
          'thing, and it can be set to start with the computer.',
        command: 'ollama serve',
        technical: started.technical,
      });
      assert.equal(await page.locator('#say-send').isDisabled(), true);
      assert.equal(await page.locator('#say-wait').textContent(), WAIT_NOT_READY);
      await checkScreens(page, artifacts, 'desktop-start-failed', SHOWN);
      assert.deepEqual(problems, []);
    },
  );
});

// The entry page while Kyv cannot think yet, in a real browser: headless
// Debian Chromium on the page of a real `kyv`, at a phone's and a desktop's
// size. Send (and Look) wait, saying why, until the readiness report says
// ready, and the page asks again when the operator presses Re-check; a
// missing thinking model has its Install button, which starts the install
// and follows the job until the model is there; states read as words, with
// the raw state word as the tooltip.
//
// Run by ctest: node readiness.test.mjs <path of kyv> <folder of the fake executables>
// Screenshots: <build>/tests/browser-artifacts/desktop-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  artifactsFolder,
  callKyv,
  closedPort,
  checkScreens,
  launchBrowser,
  startKyv,
  startModelServer,
  tempFolder,
  WAIT_NOT_READY,
  watchedPage,
} from './kyv.mjs';

const [kyvBinary, fakeBinDir] = process.argv.slice(2);
const artifacts = artifactsFolder(fakeBinDir);

// The controls of the conversation and the lines around them: on a phone's
// screen as on a desktop's.
const CONVERSATION = ['#say-text', '#say-send', '#say-stop', '#say-look', '#vision-indicator', '#log-path'];

// Runs `body({home, page, problems, report})` on a fresh Kyv whose runtime
// endpoint is `endpoint` and a browser with a phone's screen, and tears both
// down; `report` resolves with the first readiness report the page was given.
async function withPage(endpoint, body) {
  const home = tempFolder('kyv-browser-');
  const profile = tempFolder('kyv-chromium-');
  const kyv = startKyv(kyvBinary, home.path);
  let browser;
  try {
    const pageUrl = await kyv.pageUrl;
    await callKyv(kyvBinary, home.path, 'settings_set', { key: 'runtime.endpoint', value: endpoint });
    browser = await launchBrowser(profile.path, { viewport: { width: 390, height: 844 } });
    const problems = [];
    const page = await watchedPage(browser, problems);
    const report = page.waitForResponse((r) => r.url().endsWith('/invoke/setup_readiness'), {
      timeout: 60000,
    });
    await page.goto(pageUrl);
    await body({ home: home.path, page, problems, report: report.then((r) => r.json()) });
  } finally {
    if (browser) await browser.close();
    kyv.child.kill('SIGTERM');
    const { code, signal } = await kyv.exited();
    home.remove();
    profile.remove();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
}

test('with no model server Send and Look wait, saying why, and Re-check lets them go once it answers', async () => {
  const models = startModelServer(fakeBinDir, ['qwen3:14b']);
  try {
    const nobody = `http://127.0.0.1:${await closedPort()}`;
    await withPage(nobody, async ({ home, page, problems, report }) => {
      await page.locator('#health[data-state="setup"]').waitFor({ timeout: 60000 });
      await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
      const readiness = await report;
      assert.equal(readiness.ready, false);

      const send = page.locator('#say-send');
      for (const button of ['#say-send', '#say-look'])
        assert.equal(await page.locator(button).isDisabled(), true);
      assert.equal(await page.locator('#say-wait').textContent(), WAIT_NOT_READY);
      assert.equal(await send.getAttribute('title'), WAIT_NOT_READY);

      // The states read as words; the raw state word is the tooltip.
      const state = page.locator('#readiness-state');
      assert.equal(await state.getAttribute('title'), readiness.state.state);
      assert.ok((await state.textContent()).startsWith(`Model server (${nobody}): `));
      assert.equal((await state.textContent()).includes(readiness.state.state), false);
      const indicator = page.locator('#vision-indicator[data-stage="INACTIVE"]');
      await indicator.waitFor({ timeout: 60000 });
      assert.equal(await indicator.textContent(), 'Screen: nobody may look at it');
      assert.equal(await indicator.getAttribute('title'), 'INACTIVE');

      await checkScreens(page, artifacts, 'desktop-no-model-server', [
        '#health',
        '#readiness-state',
        '#readiness-steps',
        '#readiness-recheck',
        '#say-wait',
        ...CONVERSATION,
      ]);

      // The model server comes up; the page asks again when told to.
      await callKyv(kyvBinary, home, 'settings_set', {
        key: 'runtime.endpoint',
        value: await models.endpoint,
      });
      await page.click('#readiness-recheck');
      await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
      assert.equal(await page.locator('#health').getAttribute('data-state'), 'healthy');
      assert.equal(await page.locator('#say-look').isDisabled(), false);
      assert.equal(await page.locator('#say-wait').isHidden(), true);
      assert.equal(await send.getAttribute('title'), null);
      assert.deepEqual(problems, []);
    });
  } finally {
    await models.stop();
  }
});

test('a missing thinking model has its Install button, which follows the install until Kyv can think', async () => {
  const models = startModelServer(fakeBinDir, ['--pull-held', 'qwen2.5vl:7b']);
  try {
    const endpoint = await models.endpoint;
    await withPage(endpoint, async ({ home, page, problems }) => {
      const section = page.locator('#readiness[data-state="MODEL_MISSING"]');
      await section.waitFor({ timeout: 60000 });
      const state = page.locator('#readiness-state');
      assert.equal(
        await state.textContent(),
        `Model server (${endpoint}): running, without the thinking model. ` +
          'Ollama is running but does not have qwen3:14b. It has 1 other model(s).',
      );
      assert.equal(await state.getAttribute('title'), 'MODEL_MISSING');
      assert.equal(await page.locator('#say-wait').textContent(), WAIT_NOT_READY);

      // The step that names the button has it.
      const step = page.locator('#readiness-steps li').first();
      assert.match(await step.textContent(), /^Press Install beside qwen3:14b\. /);
      const install = step.locator('button');
      assert.equal(await install.textContent(), 'Install');
      await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
      await checkScreens(page, artifacts, 'desktop-model-missing', [
        '#readiness-steps li:first-child button',
        '#readiness-state',
        '#say-wait',
        ...CONVERSATION,
      ]);

      // The install runs as a job of the models commands; the page follows
      // it and shows its byte counts (the fake server holds the download).
      await install.click();
      const progress = page.locator('#step-progress');
      const held = page.locator('#step-progress', {
        hasText: 'Installing qwen3:14b: pulling 0123456789ab — 400 B of 1000 B',
      });
      await held.waitFor({ timeout: 60000 });
      assert.equal(await install.isDisabled(), true);
      const [job] = await callKyv(kyvBinary, home, 'models_jobs');
      assert.deepEqual([job.kind, job.model, job.phase], ['INSTALL', 'qwen3:14b', 'RUNNING']);

      // Opened again while it runs, the page follows the same install
      // instead of offering another.
      await page.reload();
      await held.waitFor({ timeout: 60000 });
      await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
      assert.equal(await install.isDisabled(), true);
      await checkScreens(page, artifacts, 'desktop-installing', ['#step-progress', '#say-wait']);

      // Once the model is there, Kyv asks again by itself and Send goes.
      models.release();
      await page.locator('#say-send:enabled').waitFor({ timeout: 60000 });
      assert.equal(await page.locator('#health').getAttribute('data-state'), 'healthy');
      assert.equal(await progress.textContent(), 'qwen3:14b is installed.');
      assert.equal(await page.locator('#say-wait').isHidden(), true);
      const [done] = await callKyv(kyvBinary, home, 'models_jobs');
      assert.deepEqual([done.id, done.phase, done.status], [job.id, 'DONE', 'installed']);
      assert.deepEqual(problems, []);
    });
  } finally {
    await models.stop();
  }
});

// The line under the steps tells how the last step went: the check that
// follows the step shows it beside what it finds, and the next check, once
// Re-check is pressed (after a change of endpoint or not), takes it away.
// Each case installs the missing model while Kyv is moved to a second model
// server without it, so the check after the install still finds it missing.
test('the line of the last step goes once Kyv checks again whether it can think', async () => {
  const cases = [
    { name: 'Re-check', endpoint: async (other) => other },
    {
      name: 'another endpoint, then Re-check',
      endpoint: async () => `http://127.0.0.1:${await closedPort()}`,
    },
  ];
  for (const c of cases) {
    const models = startModelServer(fakeBinDir, ['--pull-held', 'qwen2.5vl:7b']);
    const others = startModelServer(fakeBinDir, ['qwen2.5vl:7b']);
    try {
      const other = await others.endpoint;
      await withPage(await models.endpoint, async ({ home, page, problems }) => {
        const state = page.locator('#readiness-state');
        const progress = page.locator('#step-progress');
        await page.locator('#readiness[data-state="MODEL_MISSING"]').waitFor({ timeout: 60000 });
        await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
        await page.locator('#readiness-steps li button').click();
        await page
          .locator('#step-progress', { hasText: 'Installing qwen3:14b: pulling' })
          .waitFor({ timeout: 60000 });
        await callKyv(kyvBinary, home, 'settings_set', { key: 'runtime.endpoint', value: other });
        models.release();

        // The check after the install: the model is missing where Kyv looks
        // now, and the line says how the install went.
        await page
          .locator('#readiness-state', {
            hasText: `Model server (${other}): running, without the thinking model.`,
          })
          .waitFor({ timeout: 60000 });
        await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
        assert.equal(await progress.textContent(), 'qwen3:14b is installed.', c.name);
        assert.equal(await progress.isVisible(), true, c.name);

        const endpoint = await c.endpoint(other);
        await callKyv(kyvBinary, home, 'settings_set', { key: 'runtime.endpoint', value: endpoint });
        const judged = page.waitForResponse((r) => r.url().endsWith('/invoke/setup_readiness'), {
          timeout: 60000,
        });
        await page.click('#readiness-recheck');
        assert.equal((await (await judged).json()).ready, false, c.name);
        await page.locator('#readiness-recheck:enabled').waitFor({ timeout: 60000 });
        assert.ok((await state.textContent()).startsWith(`Model server (${endpoint}): `), c.name);
        assert.equal(await page.locator('#readiness').isVisible(), true, c.name);
        assert.equal(await progress.isHidden(), true, c.name);
        assert.equal(await progress.textContent(), '', c.name);
        assert.deepEqual(problems, [], c.name);
      });
    } finally {
      await models.stop();
      await others.stop();
    }
  }
});

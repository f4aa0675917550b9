// Drives Debian's chromium through the bot's log page: sign-in through the provider, the stored
// lines, then a line published while the page is open. Talks to the test over stdio: prints
// "open" once the page is connected, waits for a line naming the published message, prints
// "ok" (or "fail: <why>") and ends.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const [pageUrl] = process.argv.slice(2);
const lines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true });
let verdict = 'ok';
try {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  const violations = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  await page.goto(pageUrl);
  await page.waitForSelector('#status[data-state="connected"]', { timeout: 30000 });
  const stored = await page.$$eval('#logs tbody tr .message', (cells) => cells.map((c) => c.textContent));
  if (stored.join('|') !== 'first stored|<img src=x onerror=alert(1)>') throw new Error('stored lines: ' + JSON.stringify(stored));
  if (await page.$('#logs img')) throw new Error('markup of a message was rendered');
  console.log('open');
  const message = await nextLine();
  await page.waitForFunction((m) => Array.from(document.querySelectorAll('#logs tbody tr .message')).some((c) => c.textContent === m),
    message, { timeout: 30000 });
  const all = await page.$$eval('#logs tbody tr .message', (cells) => cells.map((c) => c.textContent));
  if (all[all.length - 1] !== message || all.length !== 3) throw new Error('after publishing: ' + JSON.stringify(all));
  if (await page.$('#logs img')) throw new Error('markup of a live message was rendered');
  if (dialogs.length) throw new Error('a script ran: ' + dialogs.join(','));
  if (violations.length) throw new Error('policy violations: ' + violations.join(','));
  await page.screenshot({ path: process.env.SCREENSHOT || '/tmp/bot-page.png' });
} catch (e) {
  verdict = 'fail: ' + String(e && e.message || e).replace(/\n/g, ' ');
}
await browser.close();
console.log(verdict);
process.exit(0);

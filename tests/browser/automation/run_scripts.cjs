// Evaluates scripts, in order, in one page of Debian's chromium and writes
// their values: argv = node_modules dir, page HTML file, cases JSON, output.
const fs = require('fs');
const path = require('path');
const [, , modules, htmlFile, casesFile, outFile] = process.argv;
const { chromium } = require(path.join(modules, 'playwright-core'));

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.setContent(fs.readFileSync(htmlFile, 'utf8'));
    const out = [];
    for (const [name, expression] of JSON.parse(fs.readFileSync(casesFile, 'utf8'))) {
      try {
        out.push([name, await page.evaluate(expression)]);
      } catch (e) {
        out.push([name, 'threw: ' + String(e.message).split('\n')[0]]);
      }
    }
    fs.writeFileSync(outFile, JSON.stringify(out));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });

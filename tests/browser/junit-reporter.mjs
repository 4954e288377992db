// A node test-runner reporter that writes the finished tests as JUnit XML, so the project's
// result counter adds them to the other suites. Only leaf tests become test cases: in the
// runner's event stream a test's subtests finish just before it does, one level deeper. A parent
// that fails only because a subtest did is left out, so one fault counts once.
import { hostname } from 'node:os';

function escapeXml(text) {
  return String(text)
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function failureText(error) {
  if (!error) return 'failed';
  const cause = error.cause ?? error;
  return cause.stack || cause.message || String(cause);
}

export default async function* junitReporter(source) {
  const cases = [];
  let previous_nesting = -1;
  const failed_at = [];  // failed_at[n]: a test at nesting n failed since its parent's last sibling
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const data = event.data;
    const failed = event.type === 'test:fail';
    const is_parent = previous_nesting === data.nesting + 1;
    const child_failed = Boolean(failed_at[data.nesting + 1]);
    failed_at[data.nesting + 1] = false;
    previous_nesting = data.nesting;
    if (failed) failed_at[data.nesting] = true;
    if (is_parent && (!failed || child_failed)) continue;
    cases.push({
      name: data.name,
      file: data.file ?? '',
      seconds: (data.details?.duration_ms ?? 0) / 1000,
      failure: failed ? failureText(data.details?.error) : null,
      skipped: Boolean(data.skip || data.todo),
    });
  }
  const failures = cases.filter((c) => c.failure !== null).length;
  const skipped = cases.filter((c) => c.skipped).length;
  const total = cases.reduce((sum, c) => sum + c.seconds, 0);
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\n';
  xml += `<testsuites><testsuite name="browser" hostname="${escapeXml(hostname())}" tests="${cases.length}" failures="${failures}" skipped="${skipped}" time="${total.toFixed(3)}">\n`;
  for (const c of cases) {
    xml += `  <testcase classname="browser" name="${escapeXml(c.name)}" file="${escapeXml(c.file)}" time="${c.seconds.toFixed(3)}">`;
    if (c.failure !== null) xml += `<failure message="failed">${escapeXml(c.failure)}</failure>`;
    else if (c.skipped) xml += '<skipped/>';
    xml += '</testcase>\n';
  }
  xml += '</testsuite></testsuites>\n';
  yield xml;
}

// The page against the real program: the program's loopback test host serves the
// command router, and one scenario runs end to end. CMake hands the host's path in
// TAVRO_PAGE_TEST_HOST once the host is built; until then the scenario is skipped.

import { describe, test } from 'node:test';
import { NO_DIST } from './session.mjs';

const host = process.env.TAVRO_PAGE_TEST_HOST;
const skip = NO_DIST || (!host && 'the loopback test host is not built (TAVRO_PAGE_TEST_HOST is not set)');

describe('the page against the real program', { skip }, () => {
  test('chooses the fixture root, rescans, asks, streams and opens a citation', { todo: 'written with the host' }, () => {});
});

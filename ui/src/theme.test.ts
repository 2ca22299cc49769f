import { describe, expect, it } from 'vitest';
import { applyTheme, readTheme, resolveTheme, setTheme, startTheme, THEME_KEY, type ThemeEnv } from './theme';

// A window in miniature: storage, one colour-scheme query the test can flip, and the
// root element's attributes.
function fakeEnv(options: { stored?: string; dark?: boolean; storageThrows?: boolean; noMedia?: boolean } = {}) {
  const items = new Map<string, string>();
  if (options.stored !== undefined) items.set(THEME_KEY, options.stored);
  const listeners = new Set<() => void>();
  const query = {
    matches: options.dark ?? false,
    addEventListener: (_: 'change', l: () => void) => listeners.add(l),
    removeEventListener: (_: 'change', l: () => void) => listeners.delete(l),
  };
  const attributes = new Map<string, string>();
  const env: ThemeEnv = {
    storage: () => {
      if (options.storageThrows) throw new Error('SecurityError');
      return {
        getItem: (k) => items.get(k) ?? null,
        setItem: (k, v) => void items.set(k, v),
        removeItem: (k) => void items.delete(k),
      };
    },
    matchMedia: options.noMedia ? undefined : () => query,
    root: { setAttribute: (n, v) => void attributes.set(n, v) },
  };
  return {
    env,
    items,
    theme: () => attributes.get('data-theme'),
    setSystemDark(dark: boolean) {
      query.matches = dark;
      for (const l of [...listeners]) l();
    },
  };
}

describe('reading the stored choice', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['blue', 'system'],
    ['', 'system'],
    ['Dark', 'system'],
    [undefined, 'system'],
  ] as const)('stored %s reads as %s', (stored, expected) => {
    expect(readTheme(fakeEnv({ stored }).env)).toBe(expected);
  });

  it('reads "system" when storage cannot be reached', () => {
    expect(readTheme(fakeEnv({ stored: 'dark', storageThrows: true }).env)).toBe('system');
  });
});

describe('resolving a choice', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['dark', true, 'dark'],
    ['system', false, 'light'],
    ['system', true, 'dark'],
  ] as const)('%s with a dark system %s is %s', (choice, dark, expected) => {
    expect(resolveTheme(choice, fakeEnv({ dark }).env)).toBe(expected);
  });

  it('takes "system" as light where the colour-scheme query is not available', () => {
    expect(resolveTheme('system', fakeEnv({ noMedia: true }).env)).toBe('light');
  });
});

describe('setting a choice', () => {
  it('stores light and dark and applies them', () => {
    const w = fakeEnv();
    setTheme(w.env, 'dark');
    expect(w.items.get(THEME_KEY)).toBe('dark');
    expect(w.theme()).toBe('dark');
    setTheme(w.env, 'light');
    expect(w.items.get(THEME_KEY)).toBe('light');
    expect(w.theme()).toBe('light');
  });

  it('removes the key for "system" and follows the system', () => {
    const w = fakeEnv({ stored: 'light', dark: true });
    setTheme(w.env, 'system');
    expect(w.items.has(THEME_KEY)).toBe(false);
    expect(w.theme()).toBe('dark');
  });

  it('a stored unknown theme is replaced by nothing when "system" is chosen', () => {
    const w = fakeEnv({ stored: 'blue' });
    setTheme(w.env, 'system');
    expect(w.items.has(THEME_KEY)).toBe(false);
  });

  it('still applies the choice when storage fails', () => {
    const w = fakeEnv({ storageThrows: true });
    setTheme(w.env, 'dark');
    expect(w.theme()).toBe('dark');
  });
});

describe('starting and following the system', () => {
  it('applies the stored choice at once', () => {
    const w = fakeEnv({ stored: 'dark' });
    startTheme(w.env);
    expect(w.theme()).toBe('dark');
  });

  it('follows the system scheme while the choice is "system"', () => {
    const w = fakeEnv({ stored: 'blue' });
    startTheme(w.env);
    expect(w.theme()).toBe('light');
    w.setSystemDark(true);
    expect(w.theme()).toBe('dark');
    w.setSystemDark(false);
    expect(w.theme()).toBe('light');
  });

  it('does not follow the system while dark is stored', () => {
    const w = fakeEnv({ stored: 'dark' });
    startTheme(w.env);
    w.setSystemDark(true);
    w.setSystemDark(false);
    expect(w.theme()).toBe('dark');
  });

  it('starts following again once "system" is chosen later', () => {
    const w = fakeEnv({ stored: 'light' });
    startTheme(w.env);
    w.setSystemDark(true);
    expect(w.theme()).toBe('light');
    setTheme(w.env, 'system');
    expect(w.theme()).toBe('dark');
    w.setSystemDark(false);
    expect(w.theme()).toBe('light');
  });

  it('falls back to the older listener interface', () => {
    const listeners: (() => void)[] = [];
    const query = { matches: false, addListener: (l: () => void) => void listeners.push(l) };
    const attributes = new Map<string, string>();
    const env: ThemeEnv = {
      storage: () => null,
      matchMedia: () => query,
      root: { setAttribute: (n, v) => void attributes.set(n, v) },
    };
    startTheme(env);
    query.matches = true;
    listeners.forEach((l) => l());
    expect(attributes.get('data-theme')).toBe('dark');
  });

  it('applyTheme without a choice uses the stored one', () => {
    const w = fakeEnv({ stored: 'light', dark: true });
    applyTheme(w.env);
    expect(w.theme()).toBe('light');
  });
});

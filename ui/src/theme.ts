// The light and dark themes and the user's choice between them.
//
// The choice ("light", "dark" or "system") lives in the web view's local storage under
// `tavro-theme`, absent for "system". The resolved theme is written as `data-theme` on the
// page's root element, which switches the token set in the stylesheet. While the choice
// is "system" the page follows the desktop's preferred colour scheme as it changes.
//
// Every function takes a `ThemeEnv` (the window's storage, media queries and root
// element), so the rules can be tested without a browser. Storage may be missing or throw
// on access: the page then behaves as if nothing were stored and never fails over it.

export type ThemeChoice = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_KEY = 'tavro-theme';
export const DARK_QUERY = '(prefers-color-scheme: dark)';

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

interface MediaQueryLike {
  matches: boolean;
  addEventListener?(type: 'change', listener: () => void): void;
  removeEventListener?(type: 'change', listener: () => void): void;
  // Older WebKit offers only these.
  addListener?(listener: () => void): void;
  removeListener?(listener: () => void): void;
}

export interface ThemeEnv {
  storage(): StorageLike | null | undefined;
  matchMedia?: (query: string) => MediaQueryLike;
  root: { setAttribute(name: string, value: string): void };
}

export function browserThemeEnv(): ThemeEnv {
  return {
    // Reading window.localStorage itself throws where storage is denied.
    storage: () => window.localStorage,
    matchMedia: typeof window.matchMedia === 'function' ? (q) => window.matchMedia(q) : undefined,
    root: document.documentElement,
  };
}

export function readTheme(env: ThemeEnv): ThemeChoice {
  try {
    const stored = env.storage()?.getItem(THEME_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'system';
  } catch {
    return 'system';
  }
}

function systemPrefersDark(env: ThemeEnv): boolean {
  try {
    return env.matchMedia?.(DARK_QUERY).matches === true;
  } catch {
    return false;
  }
}

export function resolveTheme(choice: ThemeChoice, env: ThemeEnv): ResolvedTheme {
  if (choice === 'light' || choice === 'dark') return choice;
  return systemPrefersDark(env) ? 'dark' : 'light';
}

export function applyTheme(env: ThemeEnv, choice: ThemeChoice = readTheme(env)): void {
  env.root.setAttribute('data-theme', resolveTheme(choice, env));
}

export function setTheme(env: ThemeEnv, choice: ThemeChoice): void {
  try {
    const storage = env.storage();
    if (choice === 'system') storage?.removeItem(THEME_KEY);
    else storage?.setItem(THEME_KEY, choice);
  } catch {
    // Without storage the choice lasts as long as the page; that is all we can do.
  }
  applyTheme(env, choice);
}

// Runs before anything of the page is shown. Returns a function that stops following the
// system, for tests; the page itself follows it for as long as it lives.
export function startTheme(env: ThemeEnv): () => void {
  applyTheme(env);
  let query: MediaQueryLike | undefined;
  try {
    query = env.matchMedia?.(DARK_QUERY);
  } catch {
    query = undefined;
  }
  if (!query) return () => {};
  const onChange = () => {
    if (readTheme(env) === 'system') applyTheme(env, 'system');
  };
  if (query.addEventListener) {
    query.addEventListener('change', onChange);
    return () => query.removeEventListener?.('change', onChange);
  }
  query.addListener?.(onChange);
  return () => query.removeListener?.(onChange);
}

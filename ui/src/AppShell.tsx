// The root of the page. For now it lays out the two columns, an empty sidebar and an
// empty chat area; the state, the commands and the events come with the screens.

import type { Bridge } from './bridge';

export interface AppShellProps {
  bridge: Bridge;
}

export function AppShell(_props: AppShellProps) {
  return (
    <div class="app-shell">
      <aside class="sidebar" />
      <div class="splitter" />
      <main class="main" />
    </div>
  );
}

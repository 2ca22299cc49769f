// The page's entry: the theme goes on before anything is drawn, so the first frame is
// already in the right colours; then the shell is mounted.

import { render } from 'preact';
import { AppShell } from './AppShell';
import { createWebKitBridge } from './bridge';
import { browserThemeEnv, startTheme } from './theme';
import './styles/index.css';

startTheme(browserThemeEnv());
render(<AppShell bridge={createWebKitBridge()} />, document.getElementById('app')!);

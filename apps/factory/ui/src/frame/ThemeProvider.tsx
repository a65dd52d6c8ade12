// The colour mode, kept across runs under `theme-mode`, and the kit theme built from it.
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider as KitThemeProvider } from '@mui/material/styles';
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { readStorage, writeStorage } from '../util/storage';
import { buildTheme, type ThemeMode } from './theme';

export const THEME_MODE_KEY = 'theme-mode';

export interface ThemeContextValue {
  mode: ThemeMode;
  toggleTheme: () => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function initialThemeMode(): ThemeMode {
  const stored = readStorage(THEME_MODE_KEY);
  return stored === 'dark' ? 'dark' : 'light';
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [mode, setMode] = useState<ThemeMode>(initialThemeMode);
  // Written at start too, so an unknown stored value is replaced.
  useEffect(() => {
    writeStorage(THEME_MODE_KEY, mode);
  }, [mode]);
  const theme = useMemo(() => buildTheme(mode), [mode]);
  const value = useMemo<ThemeContextValue>(
    () => ({ mode, toggleTheme: () => setMode((m) => (m === 'light' ? 'dark' : 'light')) }),
    [mode],
  );
  return (
    <ThemeContext.Provider value={value}>
      <KitThemeProvider theme={theme}>
        <CssBaseline />
        {children}
      </KitThemeProvider>
    </ThemeContext.Provider>
  );
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}

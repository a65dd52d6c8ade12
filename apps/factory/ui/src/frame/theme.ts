// The colour theme in its two modes.
import { createTheme, type Theme } from '@mui/material/styles';

export type ThemeMode = 'light' | 'dark';

const FONT = '"Segoe UI", system-ui, -apple-system, Roboto, Helvetica, Arial, sans-serif';

export function buildTheme(mode: ThemeMode): Theme {
  const light = mode === 'light';
  return createTheme({
    palette: {
      mode,
      primary: { main: light ? '#0b7285' : '#4cc2d9' },
      // Success and error carry text (the verdict box, the chips): their contrast text (white in
      // the light mode, dark in the dark mode) reads on them at 4.5:1 or better.
      success: { main: light ? '#1b7f45' : '#4ccf85' },
      error: { main: light ? '#c92a2a' : '#ff6b6b' },
      warning: { main: light ? '#e8590c' : '#ffa94d' },
      background: light ? { default: '#f4f5f7', paper: '#ffffff' } : { default: '#14181c', paper: '#1b2126' },
      divider: light ? '#e1e4e8' : '#2a3138',
      ...(light ? { text: { primary: '#1f2933', secondary: '#66707a' } } : {}),
    },
    shape: { borderRadius: 8 },
    typography: {
      fontFamily: FONT,
      button: { textTransform: 'none', fontWeight: 600 },
      subtitle1: { fontWeight: 700 },
      subtitle2: { fontWeight: 700 },
      overline: { fontWeight: 600, letterSpacing: '0.08em' },
    },
    components: {
      MuiButton: { defaultProps: { disableElevation: true } },
      MuiPaper: { defaultProps: { elevation: 0 } },
      MuiTextField: { defaultProps: { size: 'small' } },
      MuiChip: { styleOverrides: { label: { fontWeight: 600 } } },
      MuiTab: { styleOverrides: { root: { fontWeight: 600, minHeight: 44 } } },
    },
  });
}

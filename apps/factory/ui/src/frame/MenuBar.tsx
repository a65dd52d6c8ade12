// The File and Help menus, the project label and the theme switch. Choosing an item closes the
// menu first, then runs the item's action.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Divider from '@mui/material/Divider';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Toolbar from '@mui/material/Toolbar';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DarkModeIcon from '@mui/icons-material/DarkMode';
import LightModeIcon from '@mui/icons-material/LightMode';
import { useState, type ReactNode } from 'react';
import { useTheme } from './ThemeProvider';

export interface MenuActions {
  newProject(): void;
  openProject(): void;
  save(): void;
  saveAs(): void;
  exportCsv(): void;
  quit(): void;
  welcomeTour(): void;
  demoMode(): void;
  onlineHelp(): void;
  checkForUpdates(): void;
  updateFirmware(): void;
  about(): void;
}

export interface MenuBarProps {
  actions: MenuActions;
  canExport: boolean;
  connected: boolean;
  projectLabel: string;
}

/** "• " for unsaved edits, the trimmed name or "Untitled project", then " — " and the file path when there is one. */
export function projectLabel(name: string, dirty: boolean, filePath: string | null): string {
  const title = name.trim() || 'Untitled project';
  return `${dirty ? '• ' : ''}${title}${filePath ? ` — ${filePath}` : ''}`;
}

type MenuName = 'file' | 'help';

export function MenuBar({ actions, canExport, connected, projectLabel: label }: MenuBarProps) {
  const { mode, toggleTheme } = useTheme();
  const [open, setOpen] = useState<{ name: MenuName; anchor: HTMLElement } | null>(null);
  const close = () => setOpen(null);
  const item = (text: string, action: () => void, enabled = true): ReactNode => (
    <MenuItem
      key={text}
      disabled={!enabled}
      sx={{ fontSize: '0.875rem' }}
      onClick={() => {
        close();
        action();
      }}
    >
      {text}
    </MenuItem>
  );
  return (
    <Box sx={{ bgcolor: 'background.paper', borderBottom: 1, borderColor: 'divider' }}>
      <Toolbar variant="dense" disableGutters sx={{ minHeight: 32, px: 1, gap: 0.5 }}>
        <Button
          size="small"
          color="inherit"
          data-tour="file-menu"
          onClick={(event) => setOpen({ name: 'file', anchor: event.currentTarget })}
        >
          File
        </Button>
        <Button size="small" color="inherit" onClick={(event) => setOpen({ name: 'help', anchor: event.currentTarget })}>
          Help
        </Button>
        <Box sx={{ flex: 1 }} />
        <Typography variant="body2" color="text.secondary" noWrap sx={{ maxWidth: 480 }} title={label}>
          {label}
        </Typography>
        <Tooltip title={mode === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}>
          <IconButton size="small" onClick={toggleTheme} aria-label={mode === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}>
            {mode === 'dark' ? <LightModeIcon fontSize="small" /> : <DarkModeIcon fontSize="small" />}
          </IconButton>
        </Tooltip>
      </Toolbar>
      <Menu anchorEl={open?.anchor} open={open?.name === 'file'} onClose={close}>
        {item('New project', actions.newProject)}
        {item('Open project…', actions.openProject)}
        {item('Save project', actions.save)}
        {item('Save project as…', actions.saveAs)}
        <Divider />
        {item('Export results as CSV…', actions.exportCsv, canExport)}
        <Divider />
        {item('Quit', actions.quit)}
      </Menu>
      <Menu anchorEl={open?.anchor} open={open?.name === 'help'} onClose={close}>
        {item('Welcome tour…', actions.welcomeTour)}
        {item('Demo mode (no hardware)', actions.demoMode)}
        {item('Online help', actions.onlineHelp)}
        {item('Check for updates…', actions.checkForUpdates)}
        {item('Update device firmware…', actions.updateFirmware, connected)}
        <Divider />
        {item('About', actions.about)}
      </Menu>
    </Box>
  );
}

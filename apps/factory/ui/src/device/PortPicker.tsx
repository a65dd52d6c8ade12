import Button from '@mui/material/Button';
import FormControl from '@mui/material/FormControl';
import IconButton from '@mui/material/IconButton';
import InputLabel from '@mui/material/InputLabel';
import MenuItem from '@mui/material/MenuItem';
import Select from '@mui/material/Select';
import Stack from '@mui/material/Stack';
import Tooltip from '@mui/material/Tooltip';
import RefreshIcon from '@mui/icons-material/Refresh';
import UsbIcon from '@mui/icons-material/Usb';
import UsbOffIcon from '@mui/icons-material/UsbOff';
import type { CSSProperties } from 'react';
import type { ConnectionState, PortEntry } from '../api/types';
import { AUTO_PORT } from './controller';
import { portLabel } from './portLabel';

export interface PortPickerExtra {
  value: string;
  label: string;
  style?: CSSProperties;
}

export interface PortPickerProps {
  ports: readonly PortEntry[];
  value: string;
  connection: ConnectionState;
  onChoose: (value: string) => void;
  onRefresh: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
  extra?: readonly PortPickerExtra[];
}

export function PortPicker({
  ports,
  value,
  connection,
  onChoose,
  onRefresh,
  onConnect,
  onDisconnect,
  extra = [],
}: PortPickerProps) {
  const connected = connection.state === 'connected';
  const connecting = connection.state === 'connecting';
  const locked = connected || connecting;
  const known = value === AUTO_PORT || ports.some((p) => p.path === value) || extra.some((e) => e.value === value);

  return (
    <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
      <FormControl size="small" sx={{ minWidth: 260 }} disabled={locked}>
        <InputLabel id="port-picker-label">Port</InputLabel>
        <Select
          labelId="port-picker-label"
          label="Port"
          value={known ? value : ''}
          onChange={(e) => onChoose(String(e.target.value))}
        >
          <MenuItem value={AUTO_PORT}>Auto-detect KX40B</MenuItem>
          {ports.map((port) => (
            <MenuItem key={port.path} value={port.path} sx={{ fontWeight: port.is_kx40b ? 600 : 400 }}>
              {portLabel(port)}
            </MenuItem>
          ))}
          {extra.map((entry) => (
            <MenuItem key={entry.value} value={entry.value} style={entry.style}>
              {entry.label}
            </MenuItem>
          ))}
        </Select>
      </FormControl>
      <Tooltip title="Refresh port list">
        <span>
          <IconButton size="small" onClick={onRefresh} disabled={locked} aria-label="Refresh port list">
            <RefreshIcon fontSize="small" />
          </IconButton>
        </span>
      </Tooltip>
      {connected ? (
        <Button size="small" variant="outlined" color="warning" startIcon={<UsbOffIcon />} onClick={onDisconnect}>
          Disconnect
        </Button>
      ) : (
        <Button size="small" variant="contained" startIcon={<UsbIcon />} onClick={onConnect} disabled={connecting}>
          {connecting ? 'Connecting…' : 'Connect'}
        </Button>
      )}
    </Stack>
  );
}

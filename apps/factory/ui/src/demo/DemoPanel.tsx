// The operator's side of the demo tester: insert and remove the simulated keypad, press its keys,
// switch its faults and see the last buzzer signal.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import FormControlLabel from '@mui/material/FormControlLabel';
import Stack from '@mui/material/Stack';
import Switch from '@mui/material/Switch';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import SyncIcon from '@mui/icons-material/Sync';
import { useEffect, useRef, type ReactNode } from 'react';
import { contactLabel } from '../project/derive';
import { MONO_FONT } from '../util/fonts';
import { demoDevice as theDemoDevice, type DemoDevice } from './DemoDevice';
import { demoFaults } from './keypad';
import { useDemoChanges, useDemoRewiring } from './useDemoRewiring';

// Two labels side by side in the panel's 280 px: one line each.
const ROW_BUTTON = { px: 1, whiteSpace: 'nowrap' } as const;

function Heading({ children }: { children: ReactNode }) {
  return (
    <Typography variant="subtitle2" component="h3">
      {children}
    </Typography>
  );
}

function Buzzer({ lastBuzz }: { lastBuzz: 'ok' | 'err' | null }) {
  if (lastBuzz === 'ok') return <Typography color="success.main">Beep: OK</Typography>;
  if (lastBuzz === 'err') return <Typography color="error.main">Beep: ERROR</Typography>;
  return <Typography color="text.secondary">—</Typography>;
}

export interface DemoKeypadPanelProps {
  /** The simulated tester (tests give their own). */
  device?: DemoDevice;
}

export function DemoKeypadPanel({ device = theDemoDevice }: DemoKeypadPanelProps) {
  useDemoChanges(device);
  const sync = useDemoRewiring(device);
  const { inserted, isStreaming: streaming, dut, pressed, lastBuzz } = device;
  const scanning = streaming === 'none' ? '' : `· scanning (${streaming})`;
  const keysHeading = `Keys ${scanning}`;

  // "Insert keypad" and "Remove" disable themselves: the keyboard moves on to what comes next, the
  // first key to press (or "Remove" for a keypad without keys), or "Insert keypad" again, once
  // that control is enabled, rather than falling back to the page.
  const focusNext = useRef<'keys' | 'insert' | null>(null);
  const insertButton = useRef<HTMLButtonElement>(null);
  const removeButton = useRef<HTMLButtonElement>(null);
  const firstKey = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (focusNext.current === 'keys' && inserted) (firstKey.current ?? removeButton.current)?.focus();
    else if (focusNext.current === 'insert' && !inserted) insertButton.current?.focus();
    else return;
    focusNext.current = null;
  });
  return (
    <Box
      component="aside"
      aria-label="Demo keypad"
      sx={{
        width: 280,
        flexShrink: 0,
        height: '100%',
        overflowY: 'auto',
        borderLeft: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
        p: 2,
      }}
    >
      <Stack spacing={2}>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
          <Typography variant="subtitle1" component="h2">
            Demo keypad
          </Typography>
          <Chip label="DEMO" size="small" color="warning" />
        </Stack>

        <Stack direction="row" spacing={1}>
          <Button
            fullWidth
            ref={insertButton}
            data-tour="demo-insert"
            variant={inserted ? 'outlined' : 'contained'}
            disabled={inserted}
            onClick={() => {
              focusNext.current = 'keys';
              device.insert();
            }}
            sx={ROW_BUTTON}
          >
            Insert keypad
          </Button>
          <Button
            fullWidth
            ref={removeButton}
            variant={inserted ? 'contained' : 'outlined'}
            disabled={!inserted}
            onClick={() => {
              focusNext.current = 'insert';
              device.remove();
            }}
            sx={ROW_BUTTON}
          >
            Remove
          </Button>
        </Stack>

        <Box>
          {/* One line whatever the scan state, so the keys below never move as the operator
              reaches for them. */}
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 1 }}>
            <Typography
              variant="subtitle2"
              component="h3"
              noWrap
              title={keysHeading}
              data-testid="demo-keys-heading"
              sx={{ flex: 1, minWidth: 0 }}
            >
              {'Keys '}
              {scanning && (
                <Box component="span" sx={{ fontWeight: 400 }}>
                  {scanning}
                </Box>
              )}
            </Typography>
            <Tooltip describeChild title="Rewire the demo keypad like the project's mapped keys">
              <Button size="small" startIcon={<SyncIcon />} onClick={sync} sx={{ minWidth: 0, flexShrink: 0 }}>
                Sync
              </Button>
            </Tooltip>
          </Stack>
          {dut.keys.length === 0 ? (
            <Typography variant="body2" color="text.secondary">
              No keys: the project has no mapped keys yet.
            </Typography>
          ) : (
            <Box data-tour="demo-keys" sx={{ display: 'grid', gridTemplateColumns: 'repeat(3, 1fr)', gap: '6px' }}>
              {dut.keys.map((key, index) => (
                <Tooltip describeChild key={index} title={contactLabel(key.contact)} placement="top">
                  {/* The span keeps the tooltip working on a disabled button. */}
                  <span>
                    <Button
                      fullWidth
                      ref={index === 0 ? firstKey : undefined}
                      variant={pressed.has(index) ? 'contained' : 'outlined'}
                      disabled={!inserted}
                      onClick={() => device.tapKey(index)}
                      sx={{ fontFamily: MONO_FONT, minWidth: 0 }}
                    >
                      {key.label}
                    </Button>
                  </span>
                </Tooltip>
              ))}
            </Box>
          )}
          <Button
            fullWidth
            size="small"
            color="warning"
            disabled={!inserted || streaming === 'none'}
            onClick={() => device.tapUnknownKey()}
            sx={{ mt: 1 }}
          >
            Press an unknown key
          </Button>
        </Box>

        <Box data-tour="demo-faults">
          <Heading>Faults</Heading>
          <Stack>
            {demoFaults.map((fault) => (
              <Tooltip describeChild key={fault.id} title={fault.help} placement="left">
                <FormControlLabel
                  control={
                    <Switch
                      size="small"
                      checked={device.hasFault(fault.id)}
                      onChange={(_, on) => device.setFault(fault.id, on)}
                    />
                  }
                  label={fault.label}
                />
              </Tooltip>
            ))}
          </Stack>
        </Box>

        <Box>
          <Heading>Buzzer</Heading>
          <Buzzer lastBuzz={lastBuzz} />
        </Box>
      </Stack>
    </Box>
  );
}

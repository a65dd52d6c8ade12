// The project's test settings. Every change goes through the project, so it is saved with it;
// nothing here talks to the tester.
import Box from '@mui/material/Box';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import Slider from '@mui/material/Slider';
import Stack from '@mui/material/Stack';
import Switch from '@mui/material/Switch';
import FormControlLabel from '@mui/material/FormControlLabel';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { useEffect, useState, type ReactNode } from 'react';
import { useProject } from '../project/ProjectProvider';
import { useSessionActive } from '../session/guard';
import { settingNumber } from './settingsValue';

function SettingRow({ label, help, children }: { label: string; help: string; children: ReactNode }) {
  return (
    <Stack direction="row" spacing={2} sx={{ alignItems: 'center', py: 1.5 }}>
      <Box sx={{ width: 220, flexShrink: 0 }}>
        <Typography variant="body2" sx={{ fontWeight: 600 }}>
          {label}
        </Typography>
        <Typography variant="caption" color="text.secondary">
          {help}
        </Typography>
      </Box>
      <Box sx={{ flex: 1 }}>{children}</Box>
    </Stack>
  );
}

// What the two sliders share: whole numbers from 0.
const SLIDER = { min: 0, step: 1, valueLabelDisplay: 'auto', sx: { maxWidth: 360 } } as const;

/**
 * A number field that keeps what is being typed and stores the settled value on every change;
 * when it loses focus it shows what was stored (typing "-5" stores 0, and then reads 0).
 */
function NumberSetting({
  label,
  value,
  step,
  disabled,
  onValue,
}: {
  label: string;
  value: number;
  step: number;
  disabled: boolean;
  onValue: (value: number) => void;
}) {
  const [text, setText] = useState(String(value));
  // A value changed from outside (another project loaded) replaces the typed text.
  useEffect(() => {
    setText((typed) => (settingNumber(typed) === value ? typed : String(value)));
  }, [value]);
  return (
    <TextField
      type="number"
      size="small"
      value={text}
      disabled={disabled}
      slotProps={{ htmlInput: { min: 0, step, 'aria-label': label } }}
      sx={{ width: 140 }}
      onChange={(event) => {
        setText(event.target.value);
        onValue(settingNumber(event.target.value));
      }}
      onBlur={() => setText(String(value))}
    />
  );
}

export function SettingsTab() {
  const { project, actions } = useProject();
  const running = useSessionActive();
  const { config } = project;
  return (
    <Box sx={{ height: '100%', overflow: 'auto', p: 3 }}>
      <Card variant="outlined" sx={{ maxWidth: 760 }}>
        <CardContent>
          <Typography variant="subtitle1">Test settings</Typography>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 1 }}>
            Stored in the project file.
          </Typography>
          <SettingRow label="Capacitive keys" help="Scan touch pins (MES_BUTTON_CAP) instead of mechanical contacts">
            <FormControlLabel
              control={
                <Switch
                  checked={config.capacitive}
                  disabled={running}
                  onChange={(event) => actions.setConfig({ capacitive: event.target.checked })}
                />
              }
              label={config.capacitive ? 'Capacitive' : 'Mechanical'}
            />
          </SettingRow>
          <SettingRow label="Touch sensitivity" help="0 (most sensitive) … 128, sent in CFG">
            <Slider
              {...SLIDER}
              aria-label="Touch sensitivity"
              max={128}
              value={config.sensitivity}
              disabled={running || !config.capacitive}
              onChange={(_event, value) => actions.setConfig({ sensitivity: value as number })}
            />
          </SettingRow>
          <SettingRow label="Buzzer volume" help="0 … 100, sent in CFG">
            <Slider
              {...SLIDER}
              aria-label="Buzzer volume"
              max={100}
              value={config.buzzer}
              disabled={running}
              onChange={(_event, value) => actions.setConfig({ buzzer: value as number })}
            />
          </SettingRow>
          <SettingRow label="Keypad timeout (s)" help="From keypad insertion to verdict; 0 disables">
            <NumberSetting
              label="Keypad timeout (s)"
              value={config.dutTimeoutS}
              step={1}
              disabled={running}
              onValue={(dutTimeoutS) => actions.setConfig({ dutTimeoutS })}
            />
          </SettingRow>
          <SettingRow
            label="Detection auto-skip (ms)"
            help="Without a static reference the tester cannot detect insertion; skip after this delay"
          >
            <NumberSetting
              label="Detection auto-skip (ms)"
              value={config.detectAutoSkipMs}
              step={100}
              disabled={running}
              onValue={(detectAutoSkipMs) => actions.setConfig({ detectAutoSkipMs })}
            />
          </SettingRow>
        </CardContent>
      </Card>
    </Box>
  );
}

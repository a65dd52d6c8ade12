import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Tooltip from '@mui/material/Tooltip';
import MemoryIcon from '@mui/icons-material/Memory';
import ScienceIcon from '@mui/icons-material/Science';
import { formatVersion } from '../api/types';
import { DEMO_CHOICE } from './controller';
import { useDevice } from './DeviceProvider';
import { PortPicker } from './PortPicker';

const DEMO_ENTRY = { value: DEMO_CHOICE, label: 'Demo device (no hardware)', style: { fontStyle: 'italic' } };

export function StatusBar() {
  const { state, actions, isDemo, isDesktop } = useDevice();
  const { connection } = state;
  return (
    <Box
      data-tour="status-bar"
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 2,
        px: 2,
        py: 1,
        bgcolor: 'background.paper',
        borderBottom: 1,
        borderColor: 'divider',
      }}
    >
      <PortPicker
        ports={state.ports}
        value={state.selectedPort}
        connection={connection}
        onChoose={actions.selectPort}
        onRefresh={() => void actions.refreshPorts()}
        onConnect={() => void actions.connect()}
        onDisconnect={() => void actions.disconnect()}
        extra={[DEMO_ENTRY]}
      />
      {!isDesktop && (
        <Tooltip title="Running in a browser: only the demo device is available">
          <Chip size="small" variant="outlined" color="warning" label="Browser" />
        </Tooltip>
      )}
      <Box sx={{ flexGrow: 1 }} />
      {connection.state === 'connected' ? (
        <>
          {isDemo && <Chip size="small" color="warning" icon={<ScienceIcon />} label="DEMO" />}
          <Chip
            size="small"
            color="success"
            icon={<MemoryIcon />}
            label={`KX40B ${formatVersion(connection.info.firmware)}`}
          />
          <Chip size="small" variant="outlined" label={connection.info.port} />
          {connection.info.serial_number ? (
            <Chip size="small" variant="outlined" label={connection.info.serial_number} />
          ) : null}
        </>
      ) : connection.state === 'connecting' ? (
        <Chip size="small" variant="outlined" color="info" label="Connecting…" />
      ) : (
        <Chip size="small" variant="outlined" label="Disconnected" />
      )}
    </Box>
  );
}

// The Project tab: descriptive fields, the static reference scan, the membrane picture with its
// markers, the marker list and the LED mapping. Nothing here can be edited while a series runs.
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Paper from '@mui/material/Paper';
import TextField from '@mui/material/TextField';
import ToggleButton from '@mui/material/ToggleButton';
import ToggleButtonGroup from '@mui/material/ToggleButtonGroup';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { memo, useCallback, useMemo, useState, type ReactNode } from 'react';
import { commandApi } from '../api/commands';
import { useDevice } from '../device/DeviceProvider';
import { useNotifications } from '../notify/NotificationsContext';
import { projectWarnings } from '../project/derive';
import { useProject } from '../project/ProjectProvider';
import type { MarkerKind, ProjectActions, ProjectMeta } from '../project/types';
import { useSessionState } from '../session/SessionProvider';
import { TESTER_BUSY_REASON, useTesterOwner } from '../session/testerOwner';
import { dialog } from '../shell/shell';
import { LedMappingPanel } from './LedMappingPanel';
import { loadPicture } from './loadPicture';
import { MarkerCanvas } from '../canvas/MarkerCanvas';
import { MarkerList } from './MarkerList';
import { seams } from '../canvas/seams';
import { useStaticScan } from './useStaticScan';

export type EditorTool = 'select' | 'add-button' | 'add-led';

const META_FIELDS: [keyof ProjectMeta, string][] = [
  ['name', 'Project name'],
  ['client', 'Client'],
  ['operator', 'Operator'],
  ['lot', 'Lot'],
];

// The columns: the two side panels give up width, down to their minimum, before the picture
// does, so that at a narrow window the picture and its tool bar keep their room. (Grid tracks
// would grow the sides to their maximum first.) The sides' shrink factor is so large that the
// picture's share of a shortage is nil (less than a layout unit, so its tool bar does not wrap
// for it) while the sides can still give; once they are at their minimum the picture shrinks.
const SIDE_SHRINK = 1e6;
const LEFT_COLUMN = { flex: `0 ${SIDE_SHRINK} 280px`, minWidth: 240 } as const;
const CENTRE_COLUMN = { flex: '1 1 auto', minWidth: 0 } as const;
const RIGHT_COLUMN = { flex: `0 ${SIDE_SHRINK} 340px`, minWidth: 280 } as const;

function Panel({
  children,
  tour,
  padding = 2,
  column,
}: {
  children: ReactNode;
  tour?: string;
  padding?: number;
  column: { flex: string; minWidth: number };
}) {
  return (
    <Paper
      variant="outlined"
      data-tour={tour}
      sx={{ ...column, p: padding, display: 'flex', flexDirection: 'column', gap: 1.5, minHeight: 0, overflow: 'auto' }}
    >
      {children}
    </Paper>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return (
    <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700 }}>
      {children}
    </Typography>
  );
}

// The parts below are memoised: the tab re-renders with every change of the tester's state, the
// fields, the canvas and the list only when their own data change.
const MetaFields = memo(function MetaFields({
  meta,
  locked,
  setMeta,
}: {
  meta: ProjectMeta;
  locked: boolean;
  setMeta: ProjectActions['setMeta'];
}) {
  return (
    <>
      {META_FIELDS.map(([field, label]) => (
        <TextField
          key={field}
          label={label}
          value={meta[field]}
          disabled={locked}
          onChange={(event) => setMeta({ [field]: event.target.value })}
          size="small"
        />
      ))}
      <TextField
        label="Notes"
        value={meta.notes}
        disabled={locked}
        onChange={(event) => setMeta({ notes: event.target.value })}
        multiline
        minRows={3}
        size="small"
      />
    </>
  );
});

const Warnings = memo(function Warnings({ warnings }: { warnings: readonly string[] }) {
  if (warnings.length === 0) return null;
  return (
    <Alert
      variant="outlined"
      severity="warning"
      data-testid="project-warnings"
      sx={{ mt: 'auto', fontSize: 12, '& ul': { m: 0, pl: 2 } }}
    >
      <ul>
        {/* Two warnings can read alike (two contacts shared by markers of the same names). */}
        {warnings.map((text, i) => (
          <li key={i}>{text}</li>
        ))}
      </ul>
    </Alert>
  );
});

// Compact enough for the three tools to share one line in the narrowest picture column; should a
// wider font still not fit, a tool moves to a second line rather than break its label.
const TOOLS = { flexWrap: 'wrap', '& .MuiToggleButton-root': { px: 0.75, fontSize: '0.75rem', fontWeight: 500 } } as const;

const TOOL_KIND: Record<EditorTool, MarkerKind | null> = { select: null, 'add-button': 'button', 'add-led': 'led' };

export function ProjectTab() {
  const { project, actions } = useProject();
  const { connected, isDesktop } = useDevice();
  const locked = useSessionState((s) => s.active);
  const [tool, setTool] = useState<EditorTool>('select');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const scan = useStaticScan();
  // A series or a discovery run holds the tester: no scan beside it.
  const owner = useTesterOwner();
  const testerBusy = owner !== null;
  const busyReason = owner !== null && owner !== 'scan' ? TESTER_BUSY_REASON[owner] : '';
  const warnings = useMemo(() => projectWarnings(project), [project]);
  const { meta, markers, image } = project;
  const selected = markers.find((m) => m.id === selectedId) ?? null;
  const staticPairs = project.reference.static;

  const { notify } = useNotifications();
  const pickPicture = useCallback(
    () =>
      void loadPicture({
        isDesktop,
        openDialog: (options) => dialog.open(options),
        readFileBase64: (path) => commandApi.readFileBase64(path),
        decodeImage: (dataUrl) => seams.decodeImage(dataUrl),
        setImage: actions.setImage,
        notify,
      }),
    [isDesktop, actions, notify],
  );
  const addMarker = useCallback(
    (x: number, y: number) => {
      const kind = TOOL_KIND[tool];
      // The new marker is selected and the tool stays, so markers can be placed one after another.
      if (kind) setSelectedId(actions.addMarker(kind, x, y));
    },
    [tool, actions],
  );
  const renameMarker = useCallback((id: string, name: string) => actions.updateMarker(id, { name }), [actions]);
  const removeMarker = useCallback(
    (id: string) => {
      actions.removeMarker(id);
      setSelectedId(null);
    },
    [actions],
  );
  const clearContact = useCallback((id: string) => actions.assignContact(id, null), [actions]);
  const selectedLedId = selected?.kind === 'led' ? selected.id : null;
  const assignLed = useCallback(
    (low: number, high: number) => {
      if (selectedLedId !== null) actions.assignContact(selectedLedId, { kind: 'led', pin_a: low, pin_b: high });
    },
    [selectedLedId, actions],
  );

  const scanButton = (
    <Button
      fullWidth
      variant="outlined"
      data-tour="static-ref"
      disabled={!connected || scan.scanning || locked || testerBusy}
      onClick={() => void scan.start()}
    >
      {scan.scanning ? 'Scanning…' : 'Scan static reference'}
    </Button>
  );

  return (
    <Box
      sx={{
        height: '100%',
        boxSizing: 'border-box',
        display: 'flex',
        alignItems: 'stretch',
        gap: '12px',
        p: '12px',
      }}
    >
      <Panel column={LEFT_COLUMN}>
        <Heading>Project</Heading>
        <MetaFields meta={meta} locked={locked} setMeta={actions.setMeta} />
        <Heading>Static reference</Heading>
        <Typography variant="body2" color="text.secondary">
          {staticPairs.length === 0
            ? 'Not scanned yet. Insert a known-good keypad and scan: LEDs and permanent shorts become the reference.'
            : `${staticPairs.length} pair(s) — LEDs and shorts of a good keypad.`}
        </Typography>
        {connected && busyReason === '' ? (
          scanButton
        ) : (
          <Tooltip title={connected ? busyReason : 'Connect the tester first'}>
            <span>{scanButton}</span>
          </Tooltip>
        )}
        <Warnings warnings={warnings} />
      </Panel>

      <Panel tour="canvas" padding={0} column={CENTRE_COLUMN}>
        {/* When the column is narrow the image button moves under the tools; no label breaks. */}
        <Box sx={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 1, px: 0.5, pt: 1, whiteSpace: 'nowrap' }}>
          <ToggleButtonGroup
            exclusive
            size="small"
            sx={TOOLS}
            value={tool}
            disabled={locked}
            onChange={(_, value: EditorTool | null) => {
              // Pressing the active tool again keeps it.
              if (value !== null) setTool(value);
            }}
          >
            <ToggleButton value="select">Select / move</ToggleButton>
            <ToggleButton value="add-button">Add key</ToggleButton>
            <ToggleButton value="add-led">Add LED</ToggleButton>
          </ToggleButtonGroup>
          <Button variant="outlined" size="small" disabled={locked} onClick={pickPicture} sx={{ ml: 'auto', flexShrink: 0 }}>
            {image ? 'Replace image…' : 'Load image…'}
          </Button>
        </Box>
        <Box sx={{ flex: 1, minHeight: 0, p: 1 }}>
          <MarkerCanvas
            image={image}
            markers={markers}
            mode={locked ? 'view' : tool}
            selectedId={selectedId}
            onSelect={setSelectedId}
            onAdd={addMarker}
            onMove={actions.moveMarker}
            onLoadImage={locked ? undefined : pickPicture}
          />
        </Box>
      </Panel>

      <Panel tour="markers" column={RIGHT_COLUMN}>
        <Heading>Markers</Heading>
        <MarkerList
          markers={markers}
          selectedId={selectedId}
          readOnly={locked}
          onSelect={setSelectedId}
          onRename={renameMarker}
          onRemove={removeMarker}
          onClearContact={clearContact}
        />
        {selected?.kind === 'led' && !locked && (
          <LedMappingPanel pairs={staticPairs} markers={markers} marker={selected} onAssign={assignLed} />
        )}
      </Panel>
    </Box>
  );
}

// The project's markers as a list, keys then LEDs, with the selected marker's name and contact.
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import IconButton from '@mui/material/IconButton';
import ListItemButton from '@mui/material/ListItemButton';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import DeleteOutlinedIcon from '@mui/icons-material/DeleteOutlined';
import LinkOffIcon from '@mui/icons-material/LinkOff';
import { memo } from 'react';
import { contactLabel } from '../project/derive';
import type { Marker, MarkerKind } from '../project/types';
import { MONO_FONT } from '../util/fonts';
import { KEY_COLOUR, LED_COLOUR } from '../canvas/MarkerCanvas';

export interface MarkerListProps {
  markers: readonly Marker[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onRename: (id: string, name: string) => void;
  onRemove: (id: string) => void;
  onClearContact: (id: string) => void;
  readOnly?: boolean;
}

function Swatch({ kind }: { kind: MarkerKind }) {
  return (
    <Box
      aria-hidden
      sx={{
        width: 10,
        height: 10,
        flexShrink: 0,
        borderRadius: kind === 'led' ? '50%' : '3px',
        bgcolor: kind === 'led' ? LED_COLOUR : KEY_COLOUR,
      }}
    />
  );
}

function MarkerRow({ marker, selected, onSelect }: { marker: Marker; selected: boolean; onSelect: () => void }) {
  return (
    <ListItemButton
      dense
      selected={selected}
      onClick={onSelect}
      data-marker-row={marker.id}
      sx={{ gap: 1, borderRadius: 1, py: 0.25 }}
    >
      <Swatch kind={marker.kind} />
      <Typography
        variant="body2"
        sx={{ fontWeight: 700, flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
      >
        {marker.name}
      </Typography>
      {marker.contact ? (
        <Chip size="small" label={contactLabel(marker.contact)} sx={{ fontFamily: MONO_FONT }} />
      ) : (
        <Chip size="small" variant="outlined" color="warning" label="unmapped" sx={{ fontFamily: MONO_FONT }} />
      )}
    </ListItemButton>
  );
}

export const MarkerList = memo(function MarkerList({
  markers,
  selectedId,
  onSelect,
  onRename,
  onRemove,
  onClearContact,
  readOnly = false,
}: MarkerListProps) {
  if (markers.length === 0) {
    return (
      <Typography variant="body2" color="text.secondary">
        No markers yet. Choose “Add key” or “Add LED” and click on the image.
      </Typography>
    );
  }
  const groups: [string, Marker[]][] = [
    ['Keys', markers.filter((m) => m.kind === 'button')],
    ['LEDs', markers.filter((m) => m.kind === 'led')],
  ];
  const selected = markers.find((m) => m.id === selectedId) ?? null;

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      {groups.map(([title, group]) =>
        group.length === 0 ? null : (
          <Box key={title}>
            <Typography variant="subtitle2" color="text.secondary" component="h3" sx={{ mb: 0.5 }}>
              {`${title} (${group.length})`}
            </Typography>
            {group.map((marker) => (
              <MarkerRow
                key={marker.id}
                marker={marker}
                selected={marker.id === selectedId}
                onSelect={() => onSelect(marker.id)}
              />
            ))}
          </Box>
        ),
      )}
      {selected && !readOnly && (
        <Box
          data-testid="marker-details"
          sx={{ display: 'flex', flexDirection: 'column', gap: 1, pt: 1.5, borderTop: 1, borderColor: 'divider' }}
        >
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <TextField
              label={selected.kind === 'led' ? 'LED name' : 'Key name'}
              value={selected.name}
              onChange={(event) => onRename(selected.id, event.target.value)}
              size="small"
              fullWidth
            />
            <Tooltip title="Remove marker">
              <IconButton aria-label="Remove marker" color="error" onClick={() => onRemove(selected.id)}>
                <DeleteOutlinedIcon />
              </IconButton>
            </Tooltip>
          </Box>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minHeight: 34 }}>
            <Typography variant="body2" sx={{ flex: 1 }}>
              {`Contact: ${contactLabel(selected.contact)}`}
            </Typography>
            {selected.contact && (
              <Tooltip title="Clear contact mapping">
                <IconButton aria-label="Clear contact mapping" size="small" onClick={() => onClearContact(selected.id)}>
                  <LinkOffIcon fontSize="small" />
                </IconButton>
              </Tooltip>
            )}
          </Box>
          <Typography variant="caption" color="text.secondary">
            {selected.kind === 'led' ? 'LEDs are mapped from the static scan below.' : 'Keys are mapped in the Discovery tab.'}
          </Typography>
        </Box>
      )}
    </Box>
  );
});

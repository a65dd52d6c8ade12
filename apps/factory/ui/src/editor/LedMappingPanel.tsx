// Maps one LED marker to an LED pair of the static reference: a pin on the connector or a chip.
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Typography from '@mui/material/Typography';
import { memo, useMemo } from 'react';
import type { MeasurePair } from '../api/types';
import { ConnectorView } from '../pins/ConnectorView';
import { mergePinStates } from '../pins/pins';
import type { Marker } from '../project/types';
import { MONO_FONT } from '../util/fonts';
import { ledPairs, pairOfPin, pairOwner } from './ledMapping';

export interface LedMappingPanelProps {
  /** The project's static reference. */
  pairs: readonly MeasurePair[];
  markers: readonly Marker[];
  /** The selected LED marker. */
  marker: Marker;
  /** Lower pin first. */
  onAssign: (low: number, high: number) => void;
}

export const LedMappingPanel = memo(function LedMappingPanel({ pairs, markers, marker, onAssign }: LedMappingPanelProps) {
  const leds = useMemo(() => ledPairs(pairs), [pairs]);
  const states = useMemo(() => mergePinStates(pairs, [], []), [pairs]);
  const contact = marker.contact;
  const selectedPins = contact?.kind === 'led' ? [contact.pin_a, contact.pin_b] : [];

  let body;
  if (pairs.length === 0) {
    body = (
      <Typography variant="body2" color="text.secondary">
        Scan the static reference first (needs a connected tester with a good keypad inserted).
      </Typography>
    );
  } else if (leds.length === 0) {
    body = (
      <Typography variant="body2" color="text.secondary">
        The static scan found no LED pairs.
      </Typography>
    );
  } else {
    body = (
      <>
        <Typography variant="body2" color="text.secondary">
          Click a LED pin on the connector, or pick a detected LED pair:
        </Typography>
        <ConnectorView
          states={states}
          selected={selectedPins}
          onPinClick={(pin) => {
            const pair = pairOfPin(leds, pin);
            if (pair) onAssign(pair.low, pair.high);
          }}
        />
        <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 0.75 }}>
          {leds.map((pair, i) => {
            const owner = pairOwner(markers, pair);
            const own = owner !== null && owner.name === marker.name;
            const suffix = owner !== null && !own ? ` · ${owner.name}` : '';
            return (
              <Chip
                key={`${pair.key}#${i}`}
                size="small"
                color={own ? 'primary' : 'default'}
                variant={own ? 'filled' : 'outlined'}
                label={`${pair.low + 1}-${pair.high + 1}${suffix}`}
                onClick={() => onAssign(pair.low, pair.high)}
                sx={{ fontFamily: MONO_FONT }}
              />
            );
          })}
        </Box>
      </>
    );
  }

  return (
    <Box data-testid="led-mapping" sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
      <Typography variant="subtitle2">{`Map LED “${marker.name}”`}</Typography>
      {body}
    </Box>
  );
});

// The DB25 connector with the state of each of its 25 pins.
import Tooltip from '@mui/material/Tooltip';
import { grey } from '@mui/material/colors';
import { useTheme } from '@mui/material/styles';
import { memo } from 'react';
import { PIN_COUNT } from './pins';
import { pinStyle } from './pinStyle';

export interface ConnectorViewProps {
  states: readonly (string | undefined)[];
  selected?: readonly number[];
  onPinClick?: (index: number) => void;
  width?: number | string;
}

const VIEW_WIDTH = 560;
const VIEW_HEIGHT = 128;

/** Centre of pin i: the upper row holds pins 0 to 12, the lower row 13 to 24 shifted half a pitch. */
export function pinCentre(i: number): { x: number; y: number } {
  return i < 13 ? { x: 40 + 40 * i, y: 40 } : { x: 60 + 40 * (i - 13), y: 88 };
}

interface PinProps {
  index: number;
  state: string;
  selected: boolean;
  onPinClick: ((index: number) => void) | undefined;
}

// One pin; memoised, so a live view redraws only the pins whose state changed.
const Pin = memo(function Pin({ index: i, state, selected, onPinClick }: PinProps) {
  const theme = useTheme();
  const textColour = theme.palette.text.primary;
  const font = theme.typography.fontFamily;
  const style = pinStyle(state);
  const { x, y } = pinCentre(i);
  const filled = style.drawn === 'filled';
  const circle =
    style.drawn === 'filled'
      ? { fill: style.colour, stroke: style.colour, strokeWidth: 1.5, strokeOpacity: 1 }
      : style.drawn === 'ring'
        ? { fill: 'none', stroke: style.colour, strokeWidth: 3, strokeOpacity: 1 }
        : {
            fill: theme.palette.background.paper,
            stroke: textColour,
            strokeWidth: 3,
            strokeOpacity: 0.5,
          };
  return (
    <Tooltip title={`Index ${i} · DB25 pin ${i + 1} · ${state}`} placement="top" arrow>
      <g
        data-pin={i}
        data-state={state}
        onClick={onPinClick ? () => onPinClick(i) : undefined}
        style={{ cursor: onPinClick ? 'pointer' : 'default' }}
      >
        {selected && <circle cx={x} cy={y} r={20} fill="none" stroke={theme.palette.secondary.main} strokeWidth={3} />}
        <circle cx={x} cy={y} r={16} {...circle} />
        <text
          x={x}
          y={style.letter ? y - 2 : y + 5}
          textAnchor="middle"
          fontSize={style.letter ? 11 : 14}
          fontWeight={600}
          fontFamily={font}
          fill={filled ? '#000' : textColour}
        >
          {i}
        </text>
        {style.letter && (
          <text
            x={x}
            y={y + 11}
            textAnchor="middle"
            fontSize={style.letter.length === 1 ? 9 : 7}
            fontWeight={600}
            fontFamily={font}
            fill={filled ? '#000' : style.colour}
          >
            {style.letter}
          </text>
        )}
      </g>
    </Tooltip>
  );
});

export function ConnectorView({ states, selected = [], onPinClick, width = '100%' }: ConnectorViewProps) {
  const theme = useTheme();
  const dark = theme.palette.mode === 'dark';
  const textColour = theme.palette.text.primary;

  return (
    <svg
      role="img"
      aria-label="DB25 connector"
      viewBox={`0 0 ${VIEW_WIDTH} ${VIEW_HEIGHT}`}
      style={{
        width,
        maxWidth: '100%',
        aspectRatio: `${VIEW_WIDTH} / ${VIEW_HEIGHT}`,
        height: 'auto',
        display: 'block',
      }}
    >
      <polygon
        points="8,8 552,8 532,120 28,120"
        fill={dark ? grey[900] : grey[100]}
        stroke={textColour}
        strokeOpacity={0.4}
        strokeWidth={2}
      />
      {Array.from({ length: PIN_COUNT }, (_, i) => (
        <Pin
          key={i}
          index={i}
          state={states[i] ?? 'NOT_CONNECTED'}
          selected={selected.includes(i)}
          onPinClick={onPinClick}
        />
      ))}
    </svg>
  );
}

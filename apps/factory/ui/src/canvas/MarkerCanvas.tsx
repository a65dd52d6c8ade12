// The membrane picture with its key and LED markers: placing, selecting and dragging markers in
// the Project tab, and showing them read-only ("view") with a status each in the other tabs.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Typography from '@mui/material/Typography';
import ImageOutlinedIcon from '@mui/icons-material/ImageOutlined';
import { alpha, decomposeColor, keyframes, recomposeColor, styled, useTheme, type Theme } from '@mui/material/styles';
import { memo, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { Marker, MarkerKind, ProjectImage } from '../project/types';
import { beyondDragThreshold, EMPTY_RECT, fitRect, isEmptyRect, pointToFraction, type Rect } from './geometry';
import { seams, type Size } from './seams';

export type CanvasMode = 'select' | 'add-button' | 'add-led' | 'view';
export type MarkerStatus = 'ok' | 'fail' | 'active' | 'muted' | 'pending';

export const MARKER_SIZE = 30;
/** The colours of a key and of an LED, as the connector view draws them. */
export const KEY_COLOUR = '#FFD354';
export const LED_COLOUR = '#72FF54';

export interface MarkerCanvasProps {
  image: ProjectImage | null;
  markers: readonly Marker[];
  mode: CanvasMode;
  selectedId?: string | null;
  highlightedId?: string | null;
  statuses?: Readonly<Record<string, MarkerStatus | undefined>>;
  /** A press beside the markers in an add mode, as picture fractions. */
  onAdd?: (x: number, y: number) => void;
  onMove?: (id: string, x: number, y: number) => void;
  /** A marker id, or null to clear the selection. */
  onSelect?: (id: string | null) => void;
  /** Offered while there is no picture. */
  onLoadImage?: () => void;
}

interface Drag {
  id: string;
  pointerId: number;
  startX: number;
  startY: number;
  following: boolean;
}

const pulse = keyframes`
  0% { box-shadow: 0 0 0 0 rgba(11, 114, 133, 0.55); }
  70% { box-shadow: 0 0 0 14px rgba(11, 114, 133, 0); }
  100% { box-shadow: 0 0 0 0 rgba(11, 114, 133, 0); }
`;

const MarkerBox = styled('div')({
  position: 'absolute',
  boxSizing: 'border-box',
  height: MARKER_SIZE,
  minWidth: MARKER_SIZE,
  padding: '0 4px',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  transform: 'translate(-50%, -50%)',
  borderWidth: 2,
  borderStyle: 'solid',
  fontWeight: 700,
  fontSize: Math.max(10, MARKER_SIZE * 0.36),
  lineHeight: 1,
  transition: 'background-color 0.15s',
  // A touch gesture that starts on a marker drags it instead of scrolling or zooming the page.
  touchAction: 'none',
  userSelect: 'none',
  '&[data-highlighted="true"]': { animation: `${pulse} 1.2s ease-out infinite` },
});

const MarkerName = styled('span')({
  maxWidth: MARKER_SIZE * 2.6,
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap',
});

/** `top` (possibly translucent) laid over the opaque `bottom`: the opaque colour the eye sees. */
function over(top: string, bottom: string): string {
  const t = decomposeColor(top);
  const b = decomposeColor(bottom);
  const a = t.values[3] ?? 1;
  const mix = (i: number) => Math.round(t.values[i]! * a + b.values[i]! * (1 - a));
  return recomposeColor({ type: 'rgb', values: [mix(0), mix(1), mix(2)] });
}

interface MarkerLook {
  fill: string;
  text: string;
  border: string;
}

export function markerLook(theme: Theme, kind: MarkerKind, status: MarkerStatus | undefined): MarkerLook {
  const { palette } = theme;
  switch (status) {
    case 'ok':
      return { fill: palette.success.main, text: '#fff', border: palette.success.dark };
    case 'fail':
      return { fill: palette.error.main, text: '#fff', border: palette.error.dark };
    case 'active':
      return { fill: palette.primary.main, text: '#fff', border: palette.primary.dark };
    case 'muted': {
      // The disabled grey made opaque on the surface colour, so the picture never shows through,
      // with the name in a softened text colour that still reads on it in both modes.
      const fill = over(palette.action.disabledBackground, palette.background.paper);
      return { fill, text: over(alpha(palette.text.primary, 0.75), fill), border: palette.divider };
    }
    default:
      return { fill: kind === 'led' ? LED_COLOUR : KEY_COLOUR, text: '#1f2933', border: 'rgba(0,0,0,0.35)' };
  }
}

export const MarkerCanvas = memo(function MarkerCanvas({
  image,
  markers,
  mode,
  selectedId = null,
  highlightedId = null,
  statuses,
  onAdd,
  onMove,
  onSelect,
  onLoadImage,
}: MarkerCanvasProps) {
  const theme = useTheme();
  const canvasRef = useRef<HTMLDivElement>(null);
  const dragRef = useRef<Drag | null>(null);
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });

  useLayoutEffect(() => {
    const element = canvasRef.current;
    if (!element) return undefined;
    return seams.observeSize(element, (next) =>
      setSize((old) => (old.width === next.width && old.height === next.height ? old : next)),
    );
  }, []);

  const rect: Rect = image ? fitRect(size.width, size.height, image.width, image.height) : EMPTY_RECT;
  const adding = mode === 'add-button' || mode === 'add-led';

  const fractionAt = (clientX: number, clientY: number) => {
    const origin = canvasRef.current?.getBoundingClientRect();
    return pointToFraction(clientX, clientY, origin?.left ?? 0, origin?.top ?? 0, rect);
  };

  const pressCanvas = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!image || mode === 'view' || isEmptyRect(rect)) return;
    if (mode === 'select') {
      onSelect?.(null);
      return;
    }
    const point = fractionAt(event.clientX, event.clientY);
    if (point) onAdd?.(point.x, point.y);
  };

  const pressMarker = (id: string, event: ReactPointerEvent<HTMLDivElement>) => {
    // The canvas below never sees a press on a marker.
    event.stopPropagation();
    onSelect?.(id);
    if (mode === 'view') return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    dragRef.current = {
      id,
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      following: false,
    };
  };

  const moveMarker = (event: ReactPointerEvent<HTMLDivElement>) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== event.pointerId) return;
    if (!drag.following) {
      if (!beyondDragThreshold(drag.startX, drag.startY, event.clientX, event.clientY)) return;
      drag.following = true;
    }
    const point = fractionAt(event.clientX, event.clientY);
    if (point) onMove?.(drag.id, point.x, point.y);
  };

  const endDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    const drag = dragRef.current;
    if (!drag || drag.pointerId !== event.pointerId) return;
    dragRef.current = null;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) {
      event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };

  return (
    <Box
      ref={canvasRef}
      data-testid="marker-canvas"
      onPointerDown={pressCanvas}
      sx={{
        position: 'relative',
        width: '100%',
        height: '100%',
        minHeight: 240,
        overflow: 'hidden',
        cursor: adding ? 'crosshair' : 'default',
      }}
    >
      {image ? (
        <>
          {!isEmptyRect(rect) && (
            <img
              src={image.dataUrl}
              alt=""
              draggable={false}
              style={{
                position: 'absolute',
                left: rect.left,
                top: rect.top,
                width: rect.width,
                height: rect.height,
                pointerEvents: 'none',
                userSelect: 'none',
              }}
            />
          )}
          {markers.map((marker) => {
            const look = markerLook(theme, marker.kind, statuses?.[marker.id]);
            const selected = marker.id === selectedId;
            const highlighted = marker.id === highlightedId;
            return (
              <MarkerBox
                key={marker.id}
                data-marker={marker.id}
                data-status={statuses?.[marker.id] ?? 'pending'}
                data-selected={selected}
                data-highlighted={highlighted}
                title={marker.name}
                onPointerDown={(event) => pressMarker(marker.id, event)}
                onPointerMove={moveMarker}
                onPointerUp={endDrag}
                onPointerCancel={endDrag}
                onLostPointerCapture={endDrag}
                style={{
                  left: rect.left + marker.x * rect.width,
                  top: rect.top + marker.y * rect.height,
                  zIndex: selected || highlighted ? 2 : 1,
                  backgroundColor: look.fill,
                  color: look.text,
                  borderColor: selected ? theme.palette.primary.main : look.border,
                  borderRadius: marker.kind === 'led' ? MARKER_SIZE / 2 : MARKER_SIZE * 0.28,
                  outline: selected ? `3px solid ${alpha(theme.palette.primary.main, 1 / 3)}` : undefined,
                  cursor: mode === 'view' ? 'pointer' : 'grab',
                }}
              >
                <MarkerName>{marker.name}</MarkerName>
              </MarkerBox>
            );
          })}
        </>
      ) : (
        <Box
          sx={{
            position: 'absolute',
            inset: 12,
            border: '2px dashed',
            borderColor: 'divider',
            borderRadius: 1,
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            gap: 1,
            color: 'text.secondary',
          }}
        >
          <ImageOutlinedIcon sx={{ fontSize: 48 }} />
          <Typography variant="body2">No membrane image</Typography>
          {onLoadImage && (
            <Button variant="outlined" size="small" onClick={onLoadImage}>
              Load image…
            </Button>
          )}
        </Box>
      )}
    </Box>
  );
});

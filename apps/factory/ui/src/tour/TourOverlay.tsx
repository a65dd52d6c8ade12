// Draws the active tour over the window: a spotlight on the step's target (or a dimmed window
// when the target is not on screen) and the step card beside it. Only the card takes the
// pointer, so the operator keeps working in the UI under it.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Paper from '@mui/material/Paper';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import { useTheme } from '@mui/material/styles';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { CARD_WIDTH_PX, placeCard, sameBox, tourTargetBox, type Box as Rect } from './placement';
import { useTour } from './TourProvider';

export const TARGET_POLL_MS = 300;

/** The on-screen box of the element marked with `data-tour` = target, or null. */
export function measureTourTarget(target: string): Rect | null {
  const element = document.querySelector(`[data-tour="${CSS.escape(target)}"]`);
  if (!element) return null;
  const r = element.getBoundingClientRect();
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}

export interface TourOverlayProps {
  /** Replaces the layout measurement (tests: jsdom lays nothing out). */
  measure?: (target: string) => Rect | null;
}

const DIM = { position: 'fixed', bgcolor: 'rgba(0, 0, 0, 0.5)', pointerEvents: 'none' } as const;

/**
 * Four bands that dim the window around the box. (A wide shadow does the same in one element, but
 * not every renderer paints a shadow that large.)
 */
function dimAround(box: Rect, view: { width: number; height: number }) {
  const bottom = box.top + box.height;
  const right = box.left + box.width;
  return [
    { top: 0, left: 0, width: view.width, height: Math.max(0, box.top) },
    { top: bottom, left: 0, width: view.width, height: Math.max(0, view.height - bottom) },
    { top: box.top, left: 0, width: Math.max(0, box.left), height: box.height },
    { top: box.top, left: right, width: Math.max(0, view.width - right), height: box.height },
  ];
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

export function TourOverlay({ measure = measureTourTarget }: TourOverlayProps) {
  const { active, step, index, total, snapshot, waiting, actions } = useTour();
  const theme = useTheme();
  const [box, setBox] = useState<Rect | null>(null);
  const [view, setView] = useState(viewport);
  const [cardHeight, setCardHeight] = useState(0);
  const cardRef = useRef<HTMLDivElement>(null);
  const target = step?.target ?? null;

  useEffect(() => {
    if (!active || target === null) return undefined;
    const update = () => {
      const next = tourTargetBox(measure(target));
      // An unchanged box causes no redraw.
      setBox((old) => (sameBox(old, next) ? old : next));
    };
    const onResize = () => {
      setView(viewport());
      update();
    };
    update();
    const timer = setInterval(update, TARGET_POLL_MS);
    window.addEventListener('resize', onResize);
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', onResize);
    };
  }, [active, target, measure]);

  useLayoutEffect(() => {
    const height = cardRef.current?.offsetHeight ?? 0;
    if (height !== cardHeight) setCardHeight(height);
  });

  if (!active || !step) return null;
  const zIndex = theme.zIndex.modal;
  const place = placeCard(box, step.placement, { width: CARD_WIDTH_PX, height: cardHeight }, view);
  const last = index === total - 1;
  return (
    <>
      {box ? (
        <>
          {dimAround(box, view).map((rect, i) => (
            <Box key={i} sx={{ ...DIM, ...rect, transition: 'all 0.2s', zIndex }} />
          ))}
          <Box
            data-testid="tour-spotlight"
            sx={{
              position: 'fixed',
              top: box.top,
              left: box.left,
              width: box.width,
              height: box.height,
              borderRadius: 2,
              boxShadow: `0 0 0 3px ${theme.palette.primary.main}`,
              transition: 'top 0.2s, left 0.2s, width 0.2s, height 0.2s',
              pointerEvents: 'none',
              zIndex,
            }}
          />
        </>
      ) : (
        <Box data-testid="tour-dim" sx={{ ...DIM, inset: 0, zIndex }} />
      )}
      <Paper
        ref={cardRef}
        elevation={8}
        role="dialog"
        aria-label={step.title}
        sx={{
          position: 'fixed',
          top: place.top,
          left: place.left,
          width: CARD_WIDTH_PX,
          p: 2,
          borderRadius: 2,
          zIndex: zIndex + 1,
        }}
      >
        <Typography variant="overline" component="div">
          Step {index + 1} / {total}
        </Typography>
        <Typography variant="subtitle1" sx={{ fontWeight: 700, mb: 1 }}>
          {step.title}
        </Typography>
        <Typography variant="body2">{step.body(snapshot)}</Typography>
        {waiting && step.waitingFor ? (
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mt: 1.5, color: 'primary.main' }}>
            <CircularProgress size={16} />
            <Typography variant="body2" color="primary">
              {step.waitingFor}
            </Typography>
          </Stack>
        ) : null}
        <Stack direction="row" spacing={1} sx={{ mt: 2, alignItems: 'center' }}>
          <Button size="small" onClick={actions.skip}>
            Skip tour
          </Button>
          <Box sx={{ flex: 1 }} />
          <Button size="small" variant="outlined" disabled={index === 0} onClick={actions.back}>
            Back
          </Button>
          <Button size="small" variant={waiting ? 'outlined' : 'contained'} onClick={actions.next}>
            {last ? 'Finish' : 'Next'}
          </Button>
        </Stack>
      </Paper>
    </>
  );
}

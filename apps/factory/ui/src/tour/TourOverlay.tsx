// Draws the active tour over the window: a spotlight on the step's target (or a dimmed window
// when the target is not on screen) and the step card beside it. Only the card takes the
// pointer, so the operator keeps working in the UI under it; menus and dialogs the operator
// opens lie above it all.
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Paper from '@mui/material/Paper';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import { useTheme } from '@mui/material/styles';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { revealInScroller } from '../util/reveal';
import { CARD_WIDTH_PX, placeCard, sameBox, SPOT_RADIUS_PX, spotlightPath, tourTargetBox, type Box as Rect } from './placement';
import { useTour } from './TourProvider';

export const TARGET_POLL_MS = 300;

/** The element marked with `data-tour` = target, or null. */
function tourElement(target: string): Element | null {
  for (const element of document.querySelectorAll('[data-tour]')) {
    if (element.getAttribute('data-tour') === target) return element;
  }
  return null;
}

/** The on-screen box of the element marked with `data-tour` = target, or null. */
export function measureTourTarget(target: string): Rect | null {
  const element = tourElement(target);
  if (!element) return null;
  const r = element.getBoundingClientRect();
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}

export interface TourOverlayProps {
  /** Replaces the layout measurement (tests: jsdom lays nothing out). */
  measure?: (target: string) => Rect | null;
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

interface Lit {
  target: Rect | null;
  companion: Rect | null;
}

const NOTHING_LIT: Lit = { target: null, companion: null };
const sameLit = (a: Lit, b: Lit) => sameBox(a.target, b.target) && sameBox(a.companion, b.companion);

/**
 * Brings the element marked with `data-tour` = target into view in its scrolling column; false
 * while that cannot be done yet (the element is missing or its tab is still hidden).
 */
function revealTourTarget(target: string): boolean {
  const element = tourElement(target);
  return element instanceof HTMLElement && revealInScroller(element);
}

const TRANSITION = 'top 0.2s, left 0.2s, width 0.2s, height 0.2s';

export function TourOverlay({ measure = measureTourTarget }: TourOverlayProps) {
  const { active, step, index, total, snapshot, waiting, actions } = useTour();
  const theme = useTheme();
  const [lit, setLit] = useState<Lit>(NOTHING_LIT);
  const [view, setView] = useState(viewport);
  const [cardHeight, setCardHeight] = useState(0);
  const cardRef = useRef<HTMLDivElement>(null);
  const target = step?.target ?? null;
  const companion = step?.companion ?? null;

  useEffect(() => {
    if (!active || target === null) return undefined;
    // What the step points at is brought into view once, when the step is reached (or as soon
    // as its tab shows); the operator may scroll away afterwards.
    let unrevealed = companion === null ? [target] : [target, companion];
    const update = () => {
      if (unrevealed.length > 0) unrevealed = unrevealed.filter((t) => !revealTourTarget(t));
      const next = {
        target: tourTargetBox(measure(target)),
        companion: companion === null ? null : tourTargetBox(measure(companion)),
      };
      // An unchanged box causes no redraw.
      setLit((old) => (sameLit(old, next) ? old : next));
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
  }, [active, target, companion, measure]);

  useLayoutEffect(() => {
    const height = cardRef.current?.offsetHeight ?? 0;
    if (height !== cardHeight) setCardHeight(height);
  });

  if (!active || !step) return null;
  // Below the kit's popovers (menus, selects, dialogs) that the operator opens while the tour
  // runs, above everything else.
  const zIndex = theme.zIndex.modal - 2;
  const box = lit.target;
  const holes = box ? [box, ...(lit.companion ? [lit.companion] : [])] : [];
  const place = placeCard(box, step.placement, { width: CARD_WIDTH_PX, height: cardHeight }, view, holes.slice(1));
  const last = index === total - 1;
  return (
    <>
      {/* One shape dims the window outside the rounded holes, so no corner beside a hole stays lit. */}
      <Box
        component="svg"
        data-testid="tour-dim"
        aria-hidden
        sx={{ position: 'fixed', top: 0, left: 0, width: '100%', height: '100%', pointerEvents: 'none', zIndex }}
      >
        <path d={spotlightPath(holes, view)} fill="rgba(0, 0, 0, 0.5)" fillRule="evenodd" style={{ transition: 'd 0.2s' }} />
      </Box>
      {holes.map((hole, i) => (
        <Box
          key={i}
          data-testid={i === 0 ? 'tour-spotlight' : 'tour-companion'}
          sx={{
            position: 'fixed',
            top: hole.top,
            left: hole.left,
            width: hole.width,
            height: hole.height,
            borderRadius: `${SPOT_RADIUS_PX}px`,
            boxShadow: `0 0 0 3px ${theme.palette.primary.main}`,
            transition: TRANSITION,
            pointerEvents: 'none',
            zIndex,
          }}
        />
      ))}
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

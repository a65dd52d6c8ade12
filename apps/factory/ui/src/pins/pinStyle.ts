// How each pin state is drawn on the connector.

export interface PinStyle {
  colour: string;
  letter: string | null;
  drawn: 'filled' | 'ring' | 'empty';
}

const STYLES: Record<string, PinStyle> = {
  NOT_CONNECTED: { colour: 'transparent', letter: null, drawn: 'empty' },
  LED_A: { colour: '#72FF54', letter: 'A', drawn: 'filled' },
  LED_C: { colour: '#72FF54', letter: 'C', drawn: 'filled' },
  LED_AC: { colour: '#72FF54', letter: 'AC', drawn: 'filled' },
  SHORT: { colour: '#BCBCBC', letter: 'S', drawn: 'filled' },
  COM: { colour: '#54B4FF', letter: 'COM', drawn: 'filled' },
  BUT0: { colour: '#FFD354', letter: 'B', drawn: 'ring' },
  BUT1: { colour: '#FFD354', letter: 'B', drawn: 'filled' },
  TCH0: { colour: '#C77DFF', letter: 'T', drawn: 'ring' },
  TCH1: { colour: '#C77DFF', letter: 'T', drawn: 'filled' },
};

/** The style of a state; a name the tester never sends (say, from a project file) draws as not connected. */
export function pinStyle(state: string | undefined): PinStyle {
  return (state !== undefined && Object.hasOwn(STYLES, state) ? STYLES[state] : undefined) ?? STYLES.NOT_CONNECTED!;
}

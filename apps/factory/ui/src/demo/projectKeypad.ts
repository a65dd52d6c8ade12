// The demo keypad wired like the open project, so discovery and a series behave as with a real
// keypad of that type.
import type { Project } from '../project/types';
import { defaultDemoKeypad, type DemoKey, type DemoKeypad } from './keypad';

/** The project's mapped keys and static reference; null when it has neither. */
export function demoKeypadFromProject(project: Project): DemoKeypad | null {
  const keys: DemoKey[] = [];
  for (const marker of project.markers) {
    const contact = marker.contact;
    if (marker.kind !== 'button' || contact === null || contact.kind === 'led') continue;
    keys.push({
      label: marker.name,
      contact:
        contact.kind === 'touch'
          ? { kind: 'touch', pin: contact.pin }
          : { kind: 'mech', pin_a: contact.pin_a, pin_b: contact.pin_b },
    });
  }
  const pairs = project.reference.static;
  if (keys.length === 0 && pairs.length === 0) return null;
  return { keys, static: pairs.map((pair) => ({ ...pair })) };
}

/** The keypad the demo plays for this project: its own wiring, or the default one. */
export function demoKeypadFor(project: Project): DemoKeypad {
  return demoKeypadFromProject(project) ?? defaultDemoKeypad;
}

export { DemoDevice, demoDevice, DEMO_PORT, DEMO_TIMING, type Streaming } from './DemoDevice';
export { ListenerSet } from './listenerSet';
export {
  defaultDemoKeypad,
  demoFaults,
  type DemoContact,
  type DemoFault,
  type DemoFaultId,
  type DemoKey,
  type DemoKeypad,
} from './keypad';

export * from './types';
export {
  createMachine,
  runEffect,
  stopTimers,
  type EffectHost,
  type EffectRunner,
  type Machine,
  type MachineErrorSource,
  type MachineOptions,
  type Reducer,
  type Step,
  type TimerMap,
} from './machine';
export {
  buttonFailures,
  compareStatic,
  expectedKeys,
  finishKeypad,
  initialSessionState,
  keyProgress,
  lastResult,
  normalizePair,
  sessionReducer,
  startButtons,
  startKeypad,
  staticFailures,
  stopSession,
  type ExpectedKey,
  type SessionContext,
  type SessionStep,
  type StaticComparison,
} from './sessionReducer';
export {
  CSV_COLUMNS,
  csvField,
  csvHeader,
  csvLine,
  csvRow,
  exportCsvFileName,
  formatFailures,
  liveCsvFileName,
  sessionCsv,
} from './csv';
export { LiveCsv, csvLineCount } from './liveCsv';
export { CSV_FILTERS, SessionHost, type SessionHostOptions } from './sessionHost';
export {
  SessionProvider,
  useSession,
  useSessionState,
  useSessionStore,
  type SessionProviderOptions,
  type SessionStoreValue,
} from './SessionProvider';
export { TESTER_BUSY_REASON, testerOwnership, useTesterOwner, type TesterClaim, type TesterOwner } from './testerOwner';

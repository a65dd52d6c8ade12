export { PIN_COUNT, mergePairs, mergePinStates, mergePins, pairKey } from './pins';
export { pinStyle, type PinStyle } from './pinStyle';
export { ConnectorView, pinCentre, type ConnectorViewProps } from './ConnectorView';

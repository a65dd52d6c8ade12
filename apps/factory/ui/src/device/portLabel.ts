import type { PortEntry } from '../api/types';

/** "{path} · KX40B|{product} · {serial}", leaving out the parts that are unknown. */
export function portLabel(port: PortEntry): string {
  const parts = [port.path];
  if (port.is_kx40b) parts.push('KX40B');
  else if (port.product) parts.push(port.product);
  if (port.serial_number) parts.push(port.serial_number);
  return parts.join(' · ');
}

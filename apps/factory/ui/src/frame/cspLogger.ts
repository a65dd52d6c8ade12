// Writes every content-security-policy violation of the page to the console and to the
// program's log, so a blocked script or resource is never silent.
import { log } from '../shell/shell';

let installed = false;

export function cspViolationText(e: Pick<SecurityPolicyViolationEvent, 'violatedDirective' | 'blockedURI' | 'sourceFile' | 'lineNumber'>): string {
  return `CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile || 'unknown'}:${e.lineNumber})`;
}

export function installCspLogger(): void {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  document.addEventListener('securitypolicyviolation', (event) => {
    const text = cspViolationText(event);
    console.error(text);
    // Without a shell (a plain browser) or with a refused write, the record is dropped.
    log.write('error', text).catch(() => {});
  });
}
